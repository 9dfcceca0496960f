// Fills the rich editor's slots for the plug-ins of this folder. Imported
// once by the page's start-up; tests import it to get the same editor.

import type { Ctx } from "@milkdown/kit/ctx";
import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import type { Plugin } from "@milkdown/kit/prose/state";
import { $prose } from "@milkdown/kit/utils";
import { richEditorParts } from "../rich-editor";
import { codeBlockSettings, extendSlashMenu, relabelCodeBlocks } from "./code-blocks";
import { imageActionsPlugin } from "./image-actions";
import { linkPastePlugin } from "./link-paste";
import { installMarginClicks } from "./margin-clicks";
import { markersPlugin } from "./markers";
import { tableWidthView } from "./table-widths";
import "./plugins.css";

const prose = (make: (ctx: Ctx) => Plugin): MilkdownPlugin[] => [$prose(make)].flat();

richEditorParts.markers = () => prose(() => markersPlugin());
richEditorParts.linkPaste = () => prose(() => linkPastePlugin());
richEditorParts.imageActions = (callbacks) => prose(() => imageActionsPlugin(callbacks));
richEditorParts.extendSlashMenu = extendSlashMenu;
richEditorParts.codeBlocks = (services) => codeBlockSettings(services);
richEditorParts.relabelCodeBlocks = relabelCodeBlocks;
richEditorParts.tableView = () => [tableWidthView].flat();
richEditorParts.marginClicks = installMarginClicks;
