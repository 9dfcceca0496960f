// A fake OpenAI-compatible chat-completions service, its model list, the
// maker's relay paths and the gateway, on 127.0.0.1 (see scripted.mjs for the
// control routes). Without a script, chat answers "ok" (streamed when the
// request asks for a stream), the model lists name two models, and the
// gateway answers {"text": "ok"} or one "p" label per line.
import { portArgument, startPeer } from "./scripted.mjs";

function sse(text) {
  const chunk = { choices: [{ delta: { content: text } }] };
  return { writes: [{ text: `data: ${JSON.stringify(chunk)}\n\n` }, { text: "data: [DONE]\n\n" }] };
}

startPeer({
  name: "chat",
  port: portArgument(),
  fallback(req, url, raw) {
    const path = url.pathname;
    if (req.method === "GET" && path.endsWith("/models"))
      return { json: { data: [{ id: "model-a" }, { id: "model-b" }] } };
    if (req.method === "POST" && path.endsWith("/chat/completions")) {
      let stream = false;
      try {
        stream = JSON.parse(raw.toString("utf8")).stream === true;
      } catch {}
      return stream ? sse("ok") : { json: { choices: [{ message: { role: "assistant", content: "ok" } }] } };
    }
    if (req.method === "POST" && path === "/gw") {
      try {
        const { lines } = JSON.parse(raw.toString("utf8"));
        return { json: { labels: lines.map((l) => (l.trim() ? "p" : "blank")) } };
      } catch {
        return { status: 400, json: { error: { message: "bad body" } } };
      }
    }
    if (req.method === "POST" && path.startsWith("/gw/")) return { json: { text: "ok" } };
    return null;
  },
});
