// The query-cache client for the main page's components: one client, handed down through
// context. The main entry creates it; screens read it with useQueryClient().

import { createContext } from "preact";
import { useContext, useEffect } from "preact/hooks";

export const QueryClientContext = createContext(null);

export function QueryClientProvider({ client, children }) {
  useEffect(() => {
    client.mount();
    return () => client.unmount();
  }, [client]);
  return <QueryClientContext.Provider value={client}>{children}</QueryClientContext.Provider>;
}

export function useQueryClient() {
  const client = useContext(QueryClientContext);
  if (!client) throw new Error("No query client: render inside QueryClientProvider");
  return client;
}
