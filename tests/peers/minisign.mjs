// Minisign keys and signatures made at test time (Node's own Ed25519 and
// BLAKE2b-512), so no signing key ever lives in the tree.
//
//   const key = makeKey();
//   key.configured                      Base64 of the public key file: the updater's key setting
//   key.sign(bytes, "version:4.2.4")    the .minisig text; { legacy: true } signs the file itself
import crypto from "node:crypto";

export function makeKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const id = crypto.randomBytes(8);
  const line = Buffer.concat([Buffer.from("Ed"), id, raw]).toString("base64");
  const file = `untrusted comment: minisign public key ${id.toString("hex").toUpperCase()}\n${line}\n`;
  return {
    configured: Buffer.from(file).toString("base64"),
    sign(bytes, trustedComment, { legacy = false } = {}) {
      const data = Buffer.from(bytes);
      const message = legacy ? data : crypto.createHash("blake2b512").update(data).digest();
      const sig = crypto.sign(null, message, privateKey);
      const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(trustedComment)]), privateKey);
      const alg = Buffer.from(legacy ? "Ed" : "ED");
      return (
        "untrusted comment: signature from minisign secret key\n" +
        Buffer.concat([alg, id, sig]).toString("base64") +
        `\ntrusted comment: ${trustedComment}\n` +
        global.toString("base64") +
        "\n"
      );
    },
  };
}

// The feed's manifest for one release with a package for this platform.
export function manifest({ version, notes = null, url, signature }) {
  return {
    version,
    notes,
    pub_date: "2026-12-01T00:00:00Z",
    platforms: { "linux-x86_64": { url, signature: Buffer.from(signature).toString("base64") } },
  };
}
