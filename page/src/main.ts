import "./styles/app.css";
import { bridge } from "./bridge";
import { startFrame } from "./frame";

startFrame({ doc: document, bridge });
