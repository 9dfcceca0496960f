// What the commands "settings", "panel-layout", "help", "licenses",
// "changelog" and "website" run, wired to the window's components.
import type { UpdateStatus } from "../bridge";
import { report } from "../errors";
import type { LayoutPart, PageContext } from "../parts";
import type { LayoutManager } from "./layout-controls";
import { openHelp, openLicenses, openSettings, type ThemeControl } from "./index";
import { SITE_ADDRESS, siteLinks } from "./summaries";

export interface SettingsWiring {
  theme: ThemeControl;
  appVersion?: () => Promise<string>;
  updateStatus?: () => Promise<UpdateStatus> | undefined;
  site?: string;
}

type FullLayout = LayoutPart & Partial<LayoutManager> & { setPanel?(panel: "sidebar" | "outline", on: boolean): void };

export function settingsCommands(context: PageContext, wiring: SettingsWiring) {
  const { state, bridge, components } = context;
  // Derived once at start; a refused address leaves the two links out.
  let links: { homepage: string; changelog: string } | null = null;
  try {
    links = siteLinks(wiring.site ?? SITE_ADDRESS);
  } catch (e) {
    report("site address refused")(e);
  }
  const afterClose = () => {
    components.dictation?.refresh();
    state.editor?.focus();
  };
  const layout = () => components.layout as FullLayout | undefined;
  const manager = (l: FullLayout | undefined): LayoutManager | undefined =>
    l?.get && l.subscribe && l.set && l.visibility ? (l as LayoutManager) : undefined;
  const openLink = (url: string) => () => void bridge.openUrl(url).catch(report("open_url failed"));

  return {
    openSettings: ({ layout: expanded }: { layout: boolean }) => {
      const l = layout();
      openSettings({
        doc: context.doc,
        settings: state.settings,
        setPanel: (panel, on) => {
          if (l?.setPanel) l.setPanel(panel, on);
          else {
            state.settings[panel] = on;
            void bridge.setSetting(panel, on).catch(report("set_setting failed"));
          }
        },
        layout: manager(l),
        layoutExpanded: expanded,
        run: context.runCommand,
        theme: wiring.theme,
        appVersion: wiring.appVersion,
        aiStatus: () => bridge.aiStatus(),
        voice: { status: () => bridge.voiceStatus() },
        update: { status: () => wiring.updateStatus?.() ?? bridge.updateStatus() },
        onClose: afterClose,
      });
    },
    openHelp: () => void openHelp({ doc: context.doc, run: context.runCommand, onClose: () => state.editor?.focus() }),
    openLicenses: () => void openLicenses({ doc: context.doc, onClose: () => state.editor?.focus() }),
    openChangelog: links ? openLink(links.changelog) : undefined,
    openWebsite: links ? openLink(links.homepage) : undefined,
  };
}
