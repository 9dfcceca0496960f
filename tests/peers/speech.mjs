// A fake OpenAI-compatible speech-to-text service on 127.0.0.1 (see
// scripted.mjs for the control routes). Without a script,
// POST …/audio/transcriptions reads the multipart upload the way a real
// service would: it wants a bearer key, a "model" field and a file part
// holding a 16 kHz mono 16-bit WAV, and answers 400 with the reason when
// something is missing. A good upload gets
// {"text": "  听到了 N 个采样  "} (N: the WAV's sample count, padded with
// blanks so the shell's trimming shows).
import { portArgument, startPeer } from "./scripted.mjs";

function parts(raw, contentType) {
  const m = /^multipart\/form-data; boundary=([0-9a-f]{16}(?:-[0-9a-f]{16}){3})$/.exec(contentType ?? "");
  if (!m) return null;
  const delimiter = Buffer.from(`--${m[1]}`);
  const out = [];
  let at = raw.indexOf(delimiter);
  while (at >= 0) {
    const start = at + delimiter.length;
    if (raw.subarray(start, start + 2).toString() === "--") return out;
    const next = raw.indexOf(delimiter, start);
    if (next < 0) return null;
    const piece = raw.subarray(start + 2, next - 2); // after CRLF, before CRLF
    const split = piece.indexOf("\r\n\r\n");
    if (split < 0) return null;
    const head = piece.subarray(0, split).toString("utf8");
    const name = /name="([^"]*)"/.exec(head)?.[1];
    const fileName = /filename="([^"]*)"/.exec(head)?.[1];
    const type = /\r\ncontent-type: *([^\r\n]*)/i.exec("\r\n" + head)?.[1];
    out.push({ name, fileName, type, data: piece.subarray(split + 4) });
    at = next;
  }
  return null;
}

function wavProblem(wav) {
  if (wav.length < 44) return "file too short";
  if (wav.toString("latin1", 0, 4) !== "RIFF" || wav.toString("latin1", 8, 16) !== "WAVEfmt ") return "not a WAV";
  if (wav.readUInt32LE(4) !== wav.length - 8) return "RIFF size";
  if (wav.readUInt16LE(20) !== 1 || wav.readUInt16LE(22) !== 1) return "not mono PCM";
  if (wav.readUInt32LE(24) !== 16000 || wav.readUInt32LE(28) !== 32000) return "not 16 kHz";
  if (wav.readUInt16LE(32) !== 2 || wav.readUInt16LE(34) !== 16) return "not 16-bit";
  if (wav.toString("latin1", 36, 40) !== "data" || wav.readUInt32LE(40) !== wav.length - 44) return "data size";
  return null;
}

const bad = (message) => ({ status: 400, json: { error: { message } } });

startPeer({
  name: "speech",
  port: portArgument(),
  fallback(req, url, raw) {
    if (req.method !== "POST" || !url.pathname.endsWith("/audio/transcriptions")) return null;
    if (!/^Bearer \S+$/.test(req.headers.authorization ?? ""))
      return { status: 401, json: { error: { message: "missing key" } } };
    const list = parts(raw, req.headers["content-type"]);
    if (!list) return bad("unreadable multipart body");
    const [model, file] = list;
    if (list.length !== 2 || model.name !== "model" || model.fileName !== undefined || !model.data.length)
      return bad("first part must be the model");
    if (file.name !== "file" || file.fileName !== "speech.wav" || file.type !== "audio/wav")
      return bad("second part must be speech.wav");
    const problem = wavProblem(file.data);
    if (problem) return bad(problem);
    return { json: { text: `  听到了 ${(file.data.length - 44) / 2} 个采样  ` } };
  },
});
