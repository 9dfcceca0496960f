#include "secrets/secret_service.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace nw::secrets {

namespace {

// The program's own schema: one secret per setting name.
const SecretSchema kSchema = {
    "local.tolva.ServiceKey",
    SECRET_SCHEMA_NONE,
    {{"setting", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct Job {
    std::function<Outcome(GCancellable*)> work;
    GCancellable* cancellable = g_cancellable_new();
    std::promise<Outcome> done;

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { g_object_unref(cancellable); }
};

// The one thread every call runs on. It lives as long as the process: a call
// stuck in the bus must not hold up the exit by being joined.
class Worker {
public:
    static Worker& get() {
        static Worker* worker = new Worker();
        return *worker;
    }

    void push(std::shared_ptr<Job> job) {
        std::lock_guard lk(m_);
        q_.push_back(std::move(job));
        cv_.notify_one();
    }

private:
    Worker() { std::thread([this] { loop(); }).detach(); }

    void loop() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lk(m_);
                cv_.wait(lk, [&] { return !q_.empty(); });
                job = std::move(q_.front());
                q_.pop_front();
            }
            Outcome outcome = Outcome::Refused;
            // A caller that gave up before the job started has cancelled it.
            if (!g_cancellable_is_cancelled(job->cancellable)) {
                try {
                    outcome = job->work(job->cancellable);
                } catch (...) {
                    outcome = Outcome::Refused;
                }
            }
            job->done.set_value(outcome);
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> q_;
};

// A service that stops answering shows as our cancel or as the bus's own
// time-out (about 25 s): both are a time-out, never a refusal, or the start
// would go on to ask it again.
bool is_time_out(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

Outcome from_error(GError* error) {
    if (!error) return Outcome::Done;
    const bool timed_out = is_time_out(error);
    g_error_free(error);
    return timed_out ? Outcome::TimedOut : Outcome::Refused;
}

}  // namespace

Outcome run_limited(std::function<Outcome(GCancellable*)> work, Limit limit) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    std::future<Outcome> answer = job->done.get_future();
    Worker::get().push(job);
    if (answer.wait_for(limit) == std::future_status::ready) return answer.get();
    // The job (and its cancellable) lives on with the thread until it ends.
    g_cancellable_cancel(job->cancellable);
    return Outcome::TimedOut;
}

bool service_answers(Limit limit) {
    return run_limited(
               [](GCancellable* c) {
                   GError* error = nullptr;
                   SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &error);
                   if (service) g_object_unref(service);
                   if (!service && !error) return Outcome::Refused;
                   return from_error(error);
               },
               limit) == Outcome::Done;
}

Lookup lookup_secret(std::string_view setting, Limit limit) {
    auto text = std::make_shared<std::string>();
    const Outcome outcome = run_limited(
        [name = std::string(setting), text](GCancellable* c) {
            GError* error = nullptr;
            SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &error);
            if (!service) return error ? from_error(error) : Outcome::Refused;
            // Searched rather than looked up: a lookup answers "nothing" for a
            // secret in a keyring left locked, and the user is to be told.
            GHashTable* attributes = secret_attributes_build(&kSchema, "setting", name.c_str(), nullptr);
            GList* items = secret_service_search_sync(
                service, &kSchema, attributes,
                static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), c, &error);
            g_hash_table_unref(attributes);
            g_object_unref(service);
            if (error) {
                g_list_free_full(items, g_object_unref);
                return from_error(error);
            }
            Outcome found = Outcome::Missing;
            for (GList* at = items; at && found != Outcome::Done; at = at->next) {
                auto* item = static_cast<SecretItem*>(at->data);
                if (secret_item_get_locked(item)) {
                    found = Outcome::Locked;
                    continue;
                }
                if (SecretValue* value = secret_item_get_secret(item)) {
                    if (const gchar* t = secret_value_get_text(value)) {
                        *text = t;
                        found = Outcome::Done;
                    }
                    secret_value_unref(value);
                }
            }
            g_list_free_full(items, g_object_unref);
            return found;
        },
        limit);
    if (outcome != Outcome::Done) return {outcome, {}};
    return {outcome, *text};
}

Outcome store_secret(std::string_view setting, std::string_view label, std::string_view text, Limit limit) {
    return run_limited(
        [name = std::string(setting), label = std::string(label), text = std::string(text)](GCancellable* c) {
            GError* error = nullptr;
            const gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                           text.c_str(), c, &error, "setting", name.c_str(), nullptr);
            if (!ok && !error) return Outcome::Refused;
            return from_error(error);
        },
        limit);
}

Outcome clear_secret(std::string_view setting, Limit limit) {
    return run_limited(
        [name = std::string(setting)](GCancellable* c) {
            GError* error = nullptr;
            (void)secret_password_clear_sync(&kSchema, c, &error, "setting", name.c_str(), nullptr);
            return from_error(error);
        },
        limit);
}

}  // namespace nw::secrets
