// Preloaded into the reference tool server: every server socket of the process listens on
// 127.0.0.1 only, and the port it got is written to the file named by BRELVO_PORT_FILE.
"use strict";
const fs = require("fs");
const net = require("net");

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (args[0] !== null && typeof args[0] === "object") {
    args[0] = { ...args[0], host: "127.0.0.1" };
  } else if (typeof args[0] === "number" || typeof args[0] === "string") {
    args = [args[0], "127.0.0.1", ...args.slice(1).filter((a) => typeof a === "function")];
  }
  this.once("listening", () => {
    const file = process.env.BRELVO_PORT_FILE;
    if (!file) return;
    fs.writeFileSync(file + ".tmp", String(this.address().port));
    fs.renameSync(file + ".tmp", file);
  });
  return listen.apply(this, args);
};
