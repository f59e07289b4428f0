// Names the pages find at run time, for the type checker.

// The module URLs the main entry preloads with the application module (set by build.mjs).
declare const __KELVO_APP_PRELOAD__: string[];

interface KelvoChannel {
  invoke(name: string, args: object): Promise<any>;
  listen(event: string, handler: (event: { event: string; id: number; payload: any }) => void): Promise<() => void>;
  serverUrl?: string;
  releasesUrl?: string;
}

interface Window {
  // The program's command channel, installed before the page's scripts run.
  __KELVO__?: KelvoChannel;
}

// Images resolve to their built URL.
declare module "*.svg" {
  const url: string;
  export default url;
}
declare module "*.png" {
  const url: string;
  export default url;
}
