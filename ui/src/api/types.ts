// Records exchanged with the native side (keys as the commands send them).

export type Label = null | 'red' | 'yellow' | 'green' | 'blue' | 'purple';
export type SelectionStatus = 'none' | 'picked' | 'rejected';
export type SortKey = 'fileName' | 'takenAt' | 'modifiedAt';
export type SortDirection = 'asc' | 'desc';

export interface NikonDevelop {
  exposure: number;
  whiteBalance: number;
  pictureControl: number;
  noiseReduction: number;
  activeDLighting: number;
}

export interface Develop {
  exposure: number;
  contrast: number;
  highlights: number;
  shadows: number;
  saturation: number;
  highlightProtection: number;
  toneProfile: string;
  nikon?: NikonDevelop | null;
  [key: string]: unknown;
}

export interface CropRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Transform {
  rotation: number;
  orientationRotation: number;
  fillRotation: boolean;
  crop: CropRect | null;
  [key: string]: unknown;
}

export interface Sidecar {
  version: number;
  rating: number;
  label: Label;
  selectionStatus?: SelectionStatus;
  develop?: Develop;
  transform?: Transform;
  [key: string]: unknown;
}

export interface DirectoryListing {
  dir: string;
  parent: string | null;
  subdirs: string[];
  images: string[];
  fingerprint: string;
  [key: string]: unknown;
}

export interface ScanProgress {
  stage: string;
  completed: number;
  total: number;
}

export interface SubdirectoryEntry {
  name: string;
  path: string;
  hasChildren: boolean;
}

export interface Thumbnail {
  path: string;
  width: number;
  height: number;
}

export interface CacheStats {
  sizeBytes: number;
  fileCount: number;
}

export interface CacheLocationStatus {
  currentDirectory: string;
  defaultDirectory: string;
  pendingDirectory: string | null;
}

export interface ExifRow {
  label: string;
  value: string;
}

export interface ExifIndexEntry {
  camera: string | null;
  lens: string | null;
  focalLength: number | null;
  iso: number | null;
  takenAt: string | null;
}

export interface Histogram {
  r: number[];
  g: number[];
  b: number[];
}

export interface ExportSupport {
  imagePath: string;
  unavailable: Record<string, string>;
}

// A photo without a loaded record travels with data null: the native side
// then reads the record on disk itself.
export interface ExportItem {
  imagePath: string;
  data: Sidecar | null;
}

export interface NkscExportResult {
  succeeded: number;
  skipped: string[];
  failures: { imagePath: string; message: string; sidecarSaved: boolean }[];
  warnings: { imagePath: string; items: string[] }[];
}

export interface BackupPreview {
  folderCount: number;
  fileCount: number;
}

export interface AiModelStatus {
  downloaded: boolean;
  sizeBytes: number;
}

export type AiModelId = 'dinov2Small';
export type Groups = string[][];
