// @ts-check
// Loaded by both pages before anything else of ours: a module-preload fallback for web
// views without native <link rel="modulepreload">, and the helper that links a lazily
// loaded module's dependencies before importing it.

const linkSupports = (kind) => {
  try {
    const link = document.createElement("link");
    return !!(link.relList && link.relList.supports && link.relList.supports(kind));
  } catch {
    return false;
  }
};

const nativeModulePreload = linkSupports("modulepreload");

// Without native support, each module preload becomes a plain script preload: the bytes are
// fetched early and the module import then finds them in the cache. Nothing is evaluated.
function asScriptPreload(link) {
  if (link.dataset.kelvoFallback) return;
  link.dataset.kelvoFallback = "1";
  const preload = document.createElement("link");
  preload.rel = "preload";
  preload.as = "script";
  preload.crossOrigin = "";
  preload.href = link.href;
  document.head.appendChild(preload);
}

if (!nativeModulePreload && typeof document !== "undefined") {
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) asScriptPreload(link);
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node instanceof HTMLLinkElement && node.rel === "modulepreload") asScriptPreload(node);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

const linked = new Set();

function alreadyLinked(url, isCss) {
  const selector = isCss ? 'link[rel="stylesheet"]' : 'link[rel="modulepreload"],link[rel="preload"]';
  for (const link of document.querySelectorAll(selector)) {
    if (link.getAttribute("href") === url) return true;
  }
  return false;
}

// Links every dependency (module preloads for scripts, style sheets for ".css"), then runs
// `load`. A style sheet that fails to load fails the load with "Unable to preload CSS for
// {url}" and is reported on the window as a "kelvo:preloadError" event first.
export function preload(load, deps) {
  if (!deps || deps.length === 0) return load();
  const pending = [];
  for (const url of deps) {
    if (linked.has(url)) continue;
    linked.add(url);
    const isCss = url.endsWith(".css");
    if (alreadyLinked(url, isCss)) continue;
    const link = document.createElement("link");
    link.rel = isCss ? "stylesheet" : nativeModulePreload ? "modulepreload" : "preload";
    if (!isCss) link.as = "script";
    link.crossOrigin = "";
    link.href = url;
    document.head.appendChild(link);
    if (isCss) {
      pending.push(
        new Promise((resolve, reject) => {
          link.addEventListener("load", resolve);
          link.addEventListener("error", () => reject(new Error(`Unable to preload CSS for ${url}`)));
        }),
      );
    }
  }
  return Promise.all(pending).then(load, (error) => {
    const event = Object.assign(new Event("kelvo:preloadError", { cancelable: true }), { payload: error });
    window.dispatchEvent(event);
    if (!event.defaultPrevented) throw error;
    return load();
  });
}
