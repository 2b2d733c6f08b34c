// Whether tests/browser/node_modules holds exactly what package-lock.json pins. Run as a program it
// exits 0 when it does and 1 (listing what differs) when a module is missing or of another
// version; scripts/install-deps.sh then runs npm ci.
"use strict";

const fs = require("fs");
const path = require("path");

// The lock's packages that are not installed at their locked version, as "name: why" lines.
function staleModules(directory = __dirname) {
  const lock = JSON.parse(fs.readFileSync(path.join(directory, "package-lock.json"), "utf8"));
  const stale = [];
  for (const [location, entry] of Object.entries(lock.packages || {})) {
    if (!location.startsWith("node_modules/")) continue;
    let installed = null;
    try {
      installed = JSON.parse(fs.readFileSync(path.join(directory, location, "package.json"), "utf8")).version;
    } catch (error) {
      stale.push(`${location}: missing`);
      continue;
    }
    if (installed !== entry.version) stale.push(`${location}: ${installed} installed, ${entry.version} locked`);
  }
  return stale;
}

module.exports = { staleModules };

if (require.main === module) {
  const stale = staleModules();
  for (const line of stale) console.log(line);
  process.exit(stale.length === 0 ? 0 : 1);
}
