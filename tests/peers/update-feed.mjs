// A fake update feed on 127.0.0.1: "latest.json" manifests and packages as
// the tests script them (see scripted.mjs for the control routes, and
// minisign.mjs for keys, signatures and manifests). Anything not scripted
// answers 404, as a release host does for a missing file.
import { portArgument, startPeer } from "./scripted.mjs";

startPeer({
  name: "update-feed",
  port: portArgument(),
  fallback() {
    return { status: 404, body: "Not Found" };
  },
});
