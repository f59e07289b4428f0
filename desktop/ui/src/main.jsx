// @ts-check
// The main page: the application module, loaded on demand once its dependencies are linked.
// The boot splash covers the page until then.

import { render } from "preact";
import { Suspense, lazy } from "preact/compat";
import { preload } from "./bootstrap.js";

const SPLASH_REMOVE_MS = 220;

function hideSplash() {
  const splash = document.getElementById("boot-splash");
  if (!splash) return;
  splash.classList.add("boot-splash--hide");
  setTimeout(() => splash.remove(), SPLASH_REMOVE_MS);
}

const App = lazy(() =>
  preload(() => import("./app/App.jsx"), __KELVO_APP_PRELOAD__).then((module) => {
    hideSplash();
    return module;
  }),
);

render(
  <Suspense fallback={null}>
    <App />
  </Suspense>,
  document.getElementById("root"),
);
