#!/usr/bin/env node
// Builds the front end into a folder the program embeds:
//   index.html, unlock/index.html and /assets/<name>-<hash>.<ext>.
//
// Every script module is built on its own, in dependency order, so that each
// published package and the shared layer exist exactly once and the modules
// import one another by their final hashed URLs:
//   1. vendor modules: UI component library (preact, its hooks, JSX runtime and
//      compat layer in one module), icon set (only the icons the sources import),
//      table library;
//   2. the shared bootstrap (module-preload fallback and the preload helper);
//   3. the shared application chunk (src/shared/*);
//   4. the application module (src/app/App.jsx and everything under src/app);
//   5. the main entry and the unlock entry;
// plus the two style sheets and the images and fonts they name.
// Same sources in, same bytes out: names are hashes of the final bytes.
//
// Usage: node build.mjs --out <folder>

import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const uiDir = path.dirname(fileURLToPath(import.meta.url));
const srcDir = path.join(uiDir, "src");
const sharedDir = path.join(srcDir, "shared");
const appDir = path.join(srcDir, "app");
const artDir = path.join(uiDir, "assets");
const fontDir = path.join(uiDir, "node_modules", "@fontsource-variable", "geist", "files");

function fail(message) {
  console.error(`build: ${message}`);
  process.exit(1);
}

function parseArgs(argv) {
  let out = null;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--out" && i + 1 < argv.length) out = argv[++i];
    else if (argv[i].startsWith("--out=")) out = argv[i].slice(6);
    else fail(`unknown argument ${argv[i]} (usage: node build.mjs --out <folder>)`);
  }
  if (!out) fail("usage: node build.mjs --out <folder>");
  return path.resolve(out);
}

const outDir = parseArgs(process.argv.slice(2));

// Final files: URL path -> bytes.
const files = new Map();

function hashed(stem, ext, bytes) {
  const hash = createHash("sha256").update(bytes).digest("hex").slice(0, 10);
  const url = `/assets/${stem}-${hash}.${ext}`;
  files.set(url, Buffer.from(bytes));
  return url;
}

// ---- Images and fonts ----------------------------------------------------------------------

const art = new Map(); // absolute source path -> URL
for (const name of ["logo.svg", "locked-light.svg", "locked-dark.svg"]) {
  const file = path.join(artDir, name);
  if (!existsSync(file)) fail(`missing ${path.relative(uiDir, file)}`);
  const ext = path.extname(name).slice(1);
  art.set(file, hashed(path.basename(name, `.${ext}`), ext, readFileSync(file)));
}

// The five normal-style variable faces; the style sheet names them by file name.
const fonts = new Map(); // file name -> URL
for (const subset of ["cyrillic-ext", "cyrillic", "vietnamese", "latin-ext", "latin"]) {
  const name = `geist-${subset}-wght-normal.woff2`;
  const file = path.join(fontDir, name);
  if (!existsSync(file)) fail(`missing ${file} (run npm ci --prefix desktop/ui)`);
  fonts.set(name, hashed(`geist-${subset}`, "woff2", readFileSync(file)));
}

// ---- Module graph ----------------------------------------------------------------------------

const urls = {}; // role -> URL of the built module

const vendorSpecifiers = {
  preact: "preact",
  "preact/hooks": "preact",
  "preact/jsx-runtime": "preact",
  "preact/jsx-dev-runtime": "preact",
  "preact/compat": "preact",
  lucide: "icons",
  "@tanstack/virtual-core": "virtual",
};

const within = (dir, file) => file === dir || file.startsWith(dir + path.sep);

// Rewrites imports of modules built in an earlier pass to their URLs, and makes
// images and fonts resolve to their hashed URLs.
function linkPlugin(ownDir) {
  return {
    name: "kelvo-link",
    setup(build) {
      build.onResolve({ filter: /.*/ }, async (args) => {
        if (args.kind === "entry-point" || args.pluginData?.inner) return undefined;
        const vendor = vendorSpecifiers[args.path];
        if (vendor) {
          if (!urls[vendor]) fail(`${args.path} imported before its module was built`);
          return { path: urls[vendor], external: true };
        }
        if (args.path.startsWith("/assets/")) return { path: args.path, external: true };
        if (args.kind === "url-token" && args.path.endsWith(".woff2")) {
          const url = fonts.get(path.posix.basename(args.path));
          if (!url) fail(`unknown font ${args.path}`);
          return { path: url, external: true };
        }
        if (!args.path.startsWith(".")) return undefined;
        const resolved = await build.resolve(args.path, {
          kind: args.kind,
          importer: args.importer,
          resolveDir: args.resolveDir,
          pluginData: { inner: true },
        });
        if (resolved.errors.length > 0) return { errors: resolved.errors };
        const file = resolved.path;
        if (art.has(file)) {
          if (args.kind === "url-token" || args.kind === "import-rule") return { path: art.get(file), external: true };
          return { path: file, namespace: "kelvo-url", pluginData: { url: art.get(file) } };
        }
        if (within(sharedDir, file) && !within(sharedDir, ownDir ?? "")) {
          if (!urls.shared) fail(`${path.relative(uiDir, file)} imported before the shared chunk was built`);
          return { path: urls.shared, external: true };
        }
        if (within(appDir, file) && !within(appDir, ownDir ?? "")) {
          if (!urls.app) fail(`${path.relative(uiDir, file)} imported outside the application module`);
          return { path: urls.app, external: true };
        }
        if (file === path.join(srcDir, "bootstrap.js") && ownDir !== "bootstrap") {
          return { path: urls.bootstrap, external: true };
        }
        return { path: file };
      });
      build.onLoad({ filter: /.*/, namespace: "kelvo-url" }, (args) => ({
        contents: `export default ${JSON.stringify(args.pluginData.url)};`,
        loader: "js",
      }));
    },
  };
}

const common = {
  bundle: true,
  write: false,
  format: "esm",
  platform: "browser",
  target: "es2022",
  minify: true,
  charset: "utf8",
  legalComments: "eof",
  jsx: "automatic",
  jsxImportSource: "preact",
  loader: { ".js": "jsx" },
  define: { "process.env.NODE_ENV": '"production"' },
  logLevel: "silent",
};

async function bundle(options) {
  try {
    const result = await esbuild.build({ ...common, ...options });
    for (const w of result.warnings) console.error(`build: warning: ${w.text} (${w.location?.file ?? ""})`);
    if (result.outputFiles.length !== 1) fail("a pass produced more than one file");
    return result.outputFiles[0].contents;
  } catch (error) {
    const messages = (error.errors ?? []).map(
      (e) => `${e.location ? `${e.location.file}:${e.location.line}: ` : ""}${e.text}`,
    );
    fail(messages.length > 0 ? messages.join("\n") : String(error));
  }
}

async function moduleFrom(stem, contents, extra = {}) {
  const bytes = await bundle({
    stdin: { contents, resolveDir: uiDir, sourcefile: `${stem}.js`, loader: "js" },
    ...extra,
  });
  urls[stem] = hashed(stem, "js", bytes);
}

async function moduleAt(stem, entry, ownDir, extra = {}) {
  const bytes = await bundle({ entryPoints: [entry], plugins: [linkPlugin(ownDir)], ...extra });
  urls[stem] = hashed(stem, "js", bytes);
}

// Export names of a module, as esbuild sees them (no evaluation).
async function exportNames(specifierOrFile) {
  const result = await esbuild.build({
    ...common,
    stdin: { contents: `export * from ${JSON.stringify(specifierOrFile)};`, resolveDir: uiDir, loader: "js" },
    metafile: true,
    minify: false,
  });
  const out = Object.values(result.metafile.outputs)[0];
  return out.exports;
}

function sourceFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const file = path.join(dir, name);
    if (statSync(file).isDirectory()) out.push(...sourceFiles(file));
    else if (/\.(js|jsx|mjs)$/.test(name)) out.push(file);
  }
  return out;
}

// The icon module holds only the icons the sources name (import or export { X } from "lucide"),
// plus the helpers; a namespace import takes the whole set.
function lucideNames() {
  const names = new Set();
  let everything = false;
  for (const file of sourceFiles(srcDir)) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/(?:import|export)\s+([^;]*?)\s+from\s+["']lucide["']/g)) {
      const clause = m[1];
      if (/\*\s+as\s+/.test(clause)) everything = true;
      const braces = clause.match(/\{([^}]*)\}/);
      if (braces) {
        for (const part of braces[1].split(",")) {
          const name = part
            .trim()
            .split(/\s+as\s+/)[0]
            .trim();
          if (name) names.add(name);
        }
      }
    }
  }
  return { everything, names: [...names].sort() };
}

async function buildVendors() {
  // One module for the component library: the core, hooks, JSX runtime and the compat
  // layer's extra names (its copies of core names are the same functions or wrappers of them).
  const groups = [["preact"], ["preact/hooks"], ["preact/jsx-runtime"], ["preact/compat"]];
  const taken = new Set(["default"]);
  const lines = [];
  for (const [specifier] of groups) {
    const names = (await exportNames(specifier)).filter((n) => !taken.has(n)).sort();
    names.forEach((n) => taken.add(n));
    if (names.length > 0) lines.push(`export { ${names.join(", ")} } from ${JSON.stringify(specifier)};`);
  }
  await moduleFrom("preact", lines.join("\n"));

  const icons = lucideNames();
  const iconNames = ["createElement", ...icons.names.filter((n) => n !== "createElement")];
  await moduleFrom(
    "icons",
    icons.everything ? 'export * from "lucide";' : `export { ${iconNames.join(", ")} } from "lucide";`,
  );
  await moduleFrom("virtual", 'export * from "@tanstack/virtual-core";');
}

// The shared chunk re-exports every top-level module of src/shared; two modules exporting
// one name would make that name silently vanish, so that is an error here.
async function buildShared() {
  const modules = readdirSync(sharedDir)
    .filter((n) => /\.(js|jsx)$/.test(n))
    .sort();
  if (modules.length === 0) fail("src/shared holds no modules");
  const owner = new Map();
  for (const name of modules) {
    for (const exported of await exportNames(path.join(sharedDir, name))) {
      if (owner.has(exported)) fail(`src/shared/${owner.get(exported)} and src/shared/${name} both export ${exported}`);
      owner.set(exported, name);
    }
  }
  const entry = modules.map((n) => `export * from "./${n}";`).join("\n");
  const bytes = await bundle({
    stdin: { contents: entry, resolveDir: sharedDir, sourcefile: "shared.js", loader: "js" },
    plugins: [linkPlugin(sharedDir)],
  });
  urls.shared = hashed("shared", "js", bytes);
}

async function buildStyles() {
  const sheet = async (stem, file) => {
    const bytes = await bundle({ entryPoints: [file], plugins: [linkPlugin(null)], loader: {} });
    urls[`${stem}Css`] = hashed(stem, "css", bytes);
  };
  await sheet("app", path.join(srcDir, "styles", "app.css"));
  await sheet("fonts", path.join(srcDir, "styles", "fonts.css"));
}

// ---- Pages ---------------------------------------------------------------------------------

const inlineScripts = (html) => [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

function page(template, values) {
  const html = readFileSync(path.join(uiDir, template), "utf8").replace(/\{\{(\w+)\}\}/g, (_, key) => {
    if (!(key in values)) fail(`${template}: unknown placeholder {{${key}}}`);
    return values[key];
  });
  return html;
}

async function main() {
  await buildVendors();
  await moduleAt("bootstrap", path.join(srcDir, "bootstrap.js"), "bootstrap");
  await buildShared();
  const appEntry = path.join(appDir, "App.jsx");
  if (existsSync(appEntry)) {
    await moduleAt("app", appEntry, appDir);
  } else {
    // The application module is written apart from this build; until it exists the main page
    // mounts an empty one.
    console.error("build: warning: src/app/App.jsx is missing; the main page will be empty");
    await moduleFrom("app", "export default function App() { return null; }");
  }
  await buildStyles();
  const appPreload = [urls.app, urls.bootstrap, urls.appCss, urls.icons, urls.preact, urls.shared, urls.virtual];
  await moduleAt("main", path.join(srcDir, "main.jsx"), srcDir, {
    define: { ...common.define, __KELVO_APP_PRELOAD__: JSON.stringify(appPreload) },
  });
  await moduleAt("unlock", path.join(srcDir, "unlock.jsx"), path.join(srcDir, "unlock"));

  const values = {
    MAIN: urls.main,
    UNLOCK: urls.unlock,
    BOOTSTRAP: urls.bootstrap,
    ICONS: urls.icons,
    PREACT: urls.preact,
    SHARED: urls.shared,
    APP_CSS: urls.appCss,
    FONTS_CSS: urls.fontsCss,
    LOGO: art.get(path.join(artDir, "logo.svg")),
  };
  const mainPage = page("index.html", values);
  const unlockPage = page(path.join("unlock", "index.html"), values);
  // The policy carries one hash for both pages' theme script.
  const [a, b] = [inlineScripts(mainPage), inlineScripts(unlockPage)];
  if (a.length !== 1 || b.length !== 1 || a[0] !== b[0]) {
    fail("both pages must carry exactly one inline script, the same text byte for byte");
  }
  files.set("/index.html", Buffer.from(mainPage));
  files.set("/unlock/index.html", Buffer.from(unlockPage));

  // Replace only what a previous build wrote; the folder may be anything the caller named.
  mkdirSync(outDir, { recursive: true });
  for (const stale of ["index.html", "unlock", "assets"]) {
    rmSync(path.join(outDir, stale), { recursive: true, force: true });
  }
  for (const [url, bytes] of [...files].sort(([x], [y]) => (x < y ? -1 : x > y ? 1 : 0))) {
    const target = path.join(outDir, ...url.split("/").filter(Boolean));
    mkdirSync(path.dirname(target), { recursive: true });
    writeFileSync(target, bytes);
  }
  console.log(`build: ${files.size} files in ${outDir}`);
}

await main();
