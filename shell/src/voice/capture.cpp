/*
 * Records from the default input device on a thread of its own and keeps at most one recording in
 * a process-wide slot. voice_start reads the slot and the window's cancel count, then
 * start_voice_capture spawns capture_microphone and waits for its single report. The Recording
 * enters the slot only if the slot is still empty and that count is unchanged. The capture thread
 * opens PortAudio under g_pa_mutex and streams into a SampleBuffer shared with on_audio. It then
 * waits on its Control until stop is set or the capture limit passes, and tears the stream down.
 */
#include "voice/capture.hpp"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "voice/audio.hpp"

namespace nw::voice {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a recording runs: after this many milliseconds (120000, two minutes) the capture
// thread closes the stream without a stop, and the samples up to then stay in the buffer.
std::atomic<long> g_capture_limit_ms{120000};
// How long start_voice_capture waits for the capture thread's report before it gives up and
// detaches the thread.
constexpr auto kReportWait = std::chrono::seconds(20);

// The samples have two owners: the recording and the stream's callback.
struct SampleBuffer {
    std::mutex mutex;
    std::vector<float> samples;
    // Written by the capture thread before the stream opens and read by on_audio to size each
    // frame.
    unsigned channels = 1;
};

// What the capture thread and whoever waits for it share: the one report
// (rate and channels, or an error text) and the stop request.
struct Control {
    std::mutex mutex;
    std::condition_variable cv;
    // Set only by report; it is the starter's wait predicate.
    bool reported = false;
    std::optional<std::string> error;
    // Stays 0 unless the report is a success.
    std::uint32_t rate = 0;
    unsigned channels = 0;
    bool stop = false;  // a stop message, or nobody waits for the thread any more
};

// Pa_Initialize and Pa_Terminate are not thread-safe; initialising per
// recording lets a microphone plugged in later be seen.
std::mutex g_pa_mutex;

// Only logs; the stream goes on.
void on_capture_error(const char* text) { std::fprintf(stderr, "录音出错: %s\n", text); }

// The stream callback mixes each interleaved block to mono under the buffer's mutex. frames *
// channels is the sample count, so 512 stereo frames are 1024 floats in and 512 out. Both returns
// are paContinue, so only the capture thread's abort ends the stream.
int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags flags, void* user) {
    auto* buf = static_cast<SampleBuffer*>(user);
    if (flags & paInputOverflow) on_capture_error("input overflow");
    if (!input) return paContinue;
    std::lock_guard lk(buf->mutex);
    mix_to_mono(static_cast<const float*>(input), frames * buf->channels, buf->channels, buf->samples);
    return paContinue;
}

// Publishes the start's result under the control mutex and wakes the waiter; an error leaves rate
// and channels at 0.
void report(Control& ctl, std::optional<std::string> error, std::uint32_t rate = 0, unsigned channels = 0) {
    std::lock_guard lk(ctl.mutex);
    ctl.reported = true;
    ctl.error = std::move(error);
    ctl.rate = rate;
    ctl.channels = channels;
    ctl.cv.notify_all();
}

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

// Each step through Pa_StartStream runs under g_pa_mutex, and each failure after Pa_Initialize
// goes through fail, which terminates PortAudio before reporting. The shared_ptr parameters keep
// buffer and control alive even when the starter has detached this thread.
void capture_microphone(std::shared_ptr<SampleBuffer> buf, std::shared_ptr<Control> ctl) {
    PaStream* stream = nullptr;
    std::uint32_t rate = 0;
    unsigned channels = 0;
    {
        std::lock_guard pa(g_pa_mutex);
        if (PaError e = Pa_Initialize(); e != paNoError) {
            report(*ctl, "麦克风打不开：" + pa_text(e));
            return;
        }
        // Closes a stream that was opened, terminates PortAudio and reports the text; each check
        // below returns through it.
        auto fail = [&](std::string text) {
            if (stream) Pa_CloseStream(stream);
            Pa_Terminate();
            report(*ctl, std::move(text));
        };
        const PaDeviceIndex dev = Pa_GetDefaultInputDevice();
        if (dev == paNoDevice) return fail("没有找到麦克风，检查系统设置里的输入设备");
        const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
        if (!info || info->maxInputChannels < 1 || !(info->defaultSampleRate > 0))
            return fail("麦克风打不开：设备没有可用的输入配置");
        // PortAudio names no default channel count, only a maximum (128 for
        // ALSA's "default"), and converts to the format asked for.
        channels = static_cast<unsigned>(std::min(info->maxInputChannels, 2));
        // Truncated from the device's double default, e.g. 44100.0 becomes 44100; the stream
        // itself opens at the double.
        rate = static_cast<std::uint32_t>(info->defaultSampleRate);
        buf->channels = channels;
        PaStreamParameters in{};
        in.device = dev;
        in.channelCount = static_cast<int>(channels);
        in.sampleFormat = paFloat32;
        in.suggestedLatency = info->defaultLowInputLatency;
        if (PaError e = Pa_OpenStream(&stream, &in, nullptr, info->defaultSampleRate, paFramesPerBufferUnspecified,
                                      paNoFlag, on_audio, buf.get());
            e != paNoError) {
            // Cleared so fail does not close a stream that never opened.
            stream = nullptr;
            return fail("打不开麦克风：" + pa_text(e));
        }
        if (PaError e = Pa_StartStream(stream); e != paNoError) return fail("麦克风没有开始采集：" + pa_text(e));
    }
    // Success is reported only once the stream runs, with the rate and channel count actually
    // used.
    report(*ctl, std::nullopt, rate, channels);
    {
        std::unique_lock lk(ctl->mutex);
        // The predicate catches a stop set before the wait began, which is how a late start after
        // a timed-out starter ends at once.
        ctl->cv.wait_for(lk, std::chrono::milliseconds(g_capture_limit_ms.load()), [&] { return ctl->stop; });
    }
    std::lock_guard pa(g_pa_mutex);
    // Abort rather than stop: input still pending is dropped, while samples already appended stay.
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    Pa_Terminate();
}

}  // namespace

// One live recording: the buffer and control it shares with its capture thread, the reported
// format, and the window that started it, which voice_cancel_for_window compares.
struct Recording {
    std::shared_ptr<SampleBuffer> buffer;
    std::shared_ptr<Control> control;
    std::uint32_t rate = 0;
    unsigned channels = 0;
    std::thread thread;
    std::string window;
};

namespace {

// Guards g_slot and g_cancels.
std::mutex g_slot_mutex;
std::unique_ptr<Recording> g_slot;
// Counts each window's cancels, so a start that completes after its window
// cancelled it (Escape while waiting for the device) is stopped at once.
std::map<std::string, std::uint64_t> g_cancels;

// On return the capture thread has closed the stream, so on_audio adds nothing more. Callers run
// it outside g_slot_mutex, since the join waits for the PortAudio teardown.
void stop_recording(Recording& r) {
    {
        std::lock_guard lk(r.control->mutex);
        r.control->stop = true;
        r.control->cv.notify_all();
    }
    if (r.thread.joinable()) r.thread.join();
}

std::unique_ptr<Recording> take_recording() {
    std::lock_guard lk(g_slot_mutex);
    return std::move(g_slot);
}

// The cancel count is read in the same lock hold as the busy check; operator[] inserts 0 for a
// window not seen before.
bool slot_taken(const std::string& window, std::uint64_t& cancels) {
    std::lock_guard lk(g_slot_mutex);
    cancels = g_cancels[window];
    return g_slot != nullptr;
}

Result<std::unique_ptr<Recording>> start_voice_capture() {
    static std::once_flag quiet;
    // Debian's PortAudio would otherwise try to start a JACK server.
    std::call_once(quiet, [] { ::setenv("JACK_NO_START_SERVER", "1", 0); });
    auto buf = std::make_shared<SampleBuffer>();
    auto ctl = std::make_shared<Control>();
    // The thread takes copies of both shared_ptrs, so they outlive this function even after a
    // detach.
    std::thread thread(capture_microphone, buf, ctl);
    std::unique_lock lk(ctl->mutex);
    if (!ctl->cv.wait_for(lk, kReportWait, [&] { return ctl->reported; })) {
        // A late stream finds the stop set and is dropped at once.
        ctl->stop = true;
        lk.unlock();
        // Detached, not joined: the thread may still be inside the device open.
        thread.detach();
        return Error{"麦克风没有响应：检查系统设置里的麦克风权限"};
    }
    if (ctl->error) {
        std::string text = *ctl->error;
        lk.unlock();
        // Every error path of the thread returns right after report, so this join is short.
        thread.join();
        return Error{text};
    }
    auto rec = std::make_unique<Recording>();
    rec->buffer = buf;
    rec->control = ctl;
    rec->rate = ctl->rate;
    rec->channels = ctl->channels;
    lk.unlock();
    rec->thread = std::move(thread);
    return rec;
}

}  // namespace

// The busy check and cancel count are read first, the device opens without any lock, then the slot
// is filled only if it is still empty and no cancel of this window came between. E.g. count 3 is
// read, Escape raises it to 4 during the open, so the new recording is stopped and the cancel text
// returned.
Result<bool> voice_start(const std::string& window) {
    std::uint64_t cancels = 0;
    if (slot_taken(window, cancels)) return Error{"已经在录音了"};
    auto started = start_voice_capture();
    if (!started) return Error{started.error()};
    std::unique_ptr<Recording> rec = std::move(*started);
    rec->window = window;
    bool busy = false;
    {
        std::lock_guard lk(g_slot_mutex);
        busy = g_slot != nullptr;
        if (!busy && g_cancels[window] == cancels) {
            g_slot = std::move(rec);
            return true;
        }
    }
    // The losing recording is stopped outside the lock, since its join can take time.
    stop_recording(*rec);
    return Error{busy ? "已经在录音了" : "已取消"};
}

void voice_cancel(const std::string& window) {
    std::unique_ptr<Recording> rec;
    {
        std::lock_guard lk(g_slot_mutex);
        // Raised even with an empty slot, which is what turns a start of this window still opening
        // into a cancel.
        ++g_cancels[window];
        rec = std::move(g_slot);
    }
    if (rec) stop_recording(*rec);
}

void voice_cancel_for_window(const std::string& window) {
    std::unique_ptr<Recording> rec;
    {
        std::lock_guard lk(g_slot_mutex);
        ++g_cancels[window];
        // Another window's recording stays, but this window's count still rises so its pending
        // start ends.
        if (g_slot && g_slot->window == window) rec = std::move(g_slot);
    }
    if (rec) stop_recording(*rec);
}

// The recording is taken out first so no other call reaches it and stopped so on_audio has
// finished, then the samples are copied under the buffer lock. The rate handed over is the device
// rate.
Result<Captured> voice_take_and_stop() {
    auto rec = take_recording();
    if (!rec) return Error{"没有正在进行的录音"};
    std::shared_ptr<SampleBuffer> buf = rec->buffer;
    stop_recording(*rec);
    Captured out;
    out.rate = rec->rate;
    std::lock_guard lk(buf->mutex);
    out.samples = buf->samples;
    return out;
}

void set_capture_limit_for_tests(long ms) { g_capture_limit_ms.store(ms); }

}  // namespace nw::voice
