// The front-end build: same sources give the same bytes, and the two pages name only files
// the build wrote, with one inline script, the same in both.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const build = fileURLToPath(new URL("../build.mjs", import.meta.url));

function filesUnder(root, dir = root) {
  const out = new Map();
  for (const name of readdirSync(dir)) {
    const file = path.join(dir, name);
    if (statSync(file).isDirectory()) for (const [k, v] of filesUnder(root, file)) out.set(k, v);
    else out.set("/" + path.relative(root, file).split(path.sep).join("/"), readFileSync(file));
  }
  return out;
}

test("two builds of the same sources are byte for byte the same", { timeout: 120_000 }, () => {
  const work = mkdtempSync(path.join(tmpdir(), "kelvo-ui-build-"));
  try {
    const [a, b] = ["a", "b"].map((name) => {
      const out = path.join(work, name);
      execFileSync(process.execPath, [build, "--out", out], { stdio: "pipe" });
      return filesUnder(out);
    });
    assert.deepEqual([...a.keys()], [...b.keys()]);
    for (const [key, bytes] of a) assert.ok(bytes.equals(b.get(key)), key);

    // 2 pages, 8 modules, 2 style sheets, 3 vector images, 5 fonts.
    const count = (re) => [...a.keys()].filter((k) => re.test(k)).length;
    assert.equal(a.size, 20);
    assert.equal(count(/^\/assets\/[a-z]+-[0-9a-f]{10}\.js$/), 8);
    assert.equal(count(/\.css$/), 2);
    assert.equal(count(/\.svg$/), 3);
    assert.equal(count(/\.png$/), 0);
    assert.equal(count(/\.woff2$/), 5);
    for (const role of ["main", "icons", "bootstrap", "preact", "shared", "virtual", "app", "unlock"]) {
      assert.equal(count(new RegExp(`^/assets/${role}-[0-9a-f]{10}\\.js$`)), 1, role);
    }

    const pages = ["/index.html", "/unlock/index.html"].map((p) => a.get(p).toString("utf8"));
    const inline = pages.map((html) => [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]));
    assert.equal(inline[0].length, 1);
    assert.deepEqual(inline[0], inline[1]);
    assert.match(inline[0][0], /localStorage\.getItem\("kelvo_theme"\) === "dark"/);
    for (const html of pages) {
      assert.doesNotMatch(html, /\{\{|style="/);
      for (const [, url] of html.matchAll(/(?:src|href)="([^"]+)"/g)) assert.ok(a.has(url), url);
    }
    // Modules import one another by the paths the build wrote.
    for (const [key, bytes] of a) {
      if (!key.endsWith(".js")) continue;
      for (const [, url] of bytes.toString("utf8").matchAll(/["'](\/assets\/[^"']+)["']/g))
        assert.ok(a.has(url), `${key} -> ${url}`);
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
