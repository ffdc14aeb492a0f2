// Whether the right-pane section around a panel is on screen: false while it
// is collapsed or its tab is not the one shown. Panels that only draw (the
// histogram) ask the native side for nothing while it is false.
import { createContext } from 'preact';

export const PanelShown = createContext(true);
