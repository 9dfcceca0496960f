// A microphone for the shell without a sound card: an asoundrc under a folder
// meant for XDG_CONFIG_HOME whose default device is ALSA's file plug-in reading
// a 48 kHz stereo tone.
import { mkdtemp, mkdir, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

export async function fakeMicrophone() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "nw-mic-"));
  const tone = Buffer.alloc(48000 * 4);
  for (let i = 0; i < 48000; i++) {
    const v = Math.round(0.5 * 32767 * Math.sin((2 * Math.PI * 440 * i) / 48000));
    tone.writeInt16LE(v, i * 4);
    tone.writeInt16LE(v, i * 4 + 2);
  }
  await writeFile(path.join(dir, "tone.raw"), tone);
  await mkdir(path.join(dir, "alsa"));
  await writeFile(
    path.join(dir, "alsa", "asoundrc"),
    `pcm.!default {\n type plug\n slave { pcm "tone" format S16_LE channels 2 rate 48000 }\n}\n` +
      `pcm.tone {\n type file\n slave.pcm "null"\n file "/dev/null"\n infile "${path.join(dir, "tone.raw")}"\n format "raw"\n}\n`,
  );
  return dir;
}
