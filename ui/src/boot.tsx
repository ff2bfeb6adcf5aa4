import { createRoot } from "react-dom/client";
import { MainApp } from "./app/MainApp";
import { startStartupReads } from "./app/startupReads";

export type AppChoice = "main" | "mixer" | "troubleshoot";

/** The app a window shows, from the first `view` parameter, compared exactly. */
export function chooseApp(search: string): AppChoice {
  const view = new URLSearchParams(search).get("view");
  if (view === "mixer") return "mixer";
  if (view === "troubleshoot") return "troubleshoot";
  return "main";
}

/**
 * Draws the chosen app into `container`. The mixer and troubleshoot apps are
 * separate modules fetched on demand; the returned promise settles when the app
 * has been handed to React (it rejects when its module cannot be loaded).
 */
export function boot(container: HTMLElement, search: string): Promise<AppChoice> {
  const root = createRoot(container);
  const choice = chooseApp(search);
  switch (choice) {
    case "mixer":
      return import("./mixer/MixerApp").then(({ MixerApp }) => {
        root.render(<MixerApp />);
        return choice;
      });
    case "troubleshoot":
      return import("./troubleshoot/TroubleshootApp").then(({ TroubleshootApp }) => {
        root.render(<TroubleshootApp />);
        return choice;
      });
    default: {
      // Send the start-up reads now rather than after React's first render.
      const startup = startStartupReads();
      root.render(<MainApp startup={startup} />);
      return Promise.resolve(choice);
    }
  }
}
