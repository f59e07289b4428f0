// The main page: the query-cache provider around the application module, which is loaded
// on demand once its dependencies are linked. The boot splash covers the page until then.

import { QueryClient } from "@tanstack/query-core";
import { render } from "preact";
import { Suspense, lazy } from "preact/compat";
import { preload } from "./bootstrap.js";
import { QueryClientProvider } from "./shared/query.jsx";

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

const queryClient = new QueryClient({
  defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } },
});

render(
  <QueryClientProvider client={queryClient}>
    <Suspense fallback={null}>
      <App />
    </Suspense>
  </QueryClientProvider>,
  document.getElementById("root"),
);
