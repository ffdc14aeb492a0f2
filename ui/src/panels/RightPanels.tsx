// What fills each section of the right pane; a section whose panel is not
// there yet stays empty.
import type { ComponentChildren } from 'preact';
import { DevelopPanel } from './DevelopPanel';
import { HistogramPanel } from './HistogramPanel';
import { ExifPanel, MetadataPanel, TransformPanel } from './InfoPanels';

const PANELS: Record<string, () => ComponentChildren> = {
  histogram: () => <HistogramPanel />,
  develop: () => <DevelopPanel />,
  transform: () => <TransformPanel />,
  metadata: () => <MetadataPanel />,
  exif: () => <ExifPanel />,
};

export const panelContent = (id: string): ComponentChildren => PANELS[id]?.() ?? null;
