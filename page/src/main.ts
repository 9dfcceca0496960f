import "./styles/app.css";
import { startFrame } from "./frame";

startFrame(document);
