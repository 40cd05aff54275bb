// Records of the host-facing endpoints: the health report, the Docker
// service and its configuration, the data-root storage, the registry
// accelerator, image search and the terminal audit log.

export interface HealthCheck {
  id: string;
  label: string;
  status: 'ok' | 'error' | string;
  message: string;
  /** Where the user can act: start-service, service-settings, settings, storage, mirrors. */
  action: string;
}

export interface HealthReport {
  healthy: boolean;
  checks: HealthCheck[];
  docker: { running: boolean; message: string };
  platform: { adapter: string; available: boolean; running: boolean; message: string };
  compose: { available: boolean; message: string };
  storage: { managerDataDir: string; migration: MigrationStatus; diagnostics: DataRootDiagnostics };
}

export interface ServiceStatus {
  running: boolean;
  enabled: boolean;
  adapter: string;
  available: boolean;
  message?: string;
}

export interface MirrorConfig {
  mirrors: string[] | null;
  insecureRegistries: string[] | null;
  supported: boolean;
  path?: string;
  message?: string;
}

export interface Settings {
  dataRoot: string;
  autoStart: boolean;
  supported: boolean;
  message?: string;
}

export interface PresetMirror {
  name: string;
  url: string;
}

export interface StorageCandidate {
  mountPoint: string;
  source: string;
  filesystem: string;
  sizeBytes: number;
  availableBytes: number;
  suggestedPath: string;
  eligible: boolean;
  recommended: boolean;
  reasons?: string[];
}

export interface StorageCandidates {
  supported: boolean;
  adapter: string;
  message?: string;
  candidates: StorageCandidate[] | null;
}

export interface DataRootDiagnostics {
  dataRoot: string;
  mountPoint?: string;
  source?: string;
  filesystem?: string;
  availableBytes?: number;
  sizeBytes?: number;
  candidate?: StorageCandidate;
  issues: string[];
  warnings: string[];
  recommendations: string[];
}

export interface PreflightResult {
  target: string;
  exists: boolean;
  writable: boolean;
  empty: boolean;
  sameAsDataRoot: boolean;
  conflictsDataRoot: boolean;
  conflictsManager: boolean;
  dangerousTarget: boolean;
  sourceBytes?: number;
  availableBytes?: number;
  enoughSpace: boolean;
  ready: boolean;
  issues: string[] | null;
  warnings: string[] | null;
}

export type StepName = 'stop_service' | 'copy_data' | 'write_settings' | 'start_service';

export interface MigrationStep {
  name: StepName | string;
  status: 'pending' | 'running' | 'succeeded' | 'failed' | string;
  message?: string;
}

export interface MigrationStatus {
  running: boolean;
  supported: boolean;
  status: 'idle' | 'running' | 'succeeded' | 'failed' | 'interrupted' | string;
  source?: string;
  target?: string;
  startedAt?: string;
  finishedAt?: string;
  error?: string;
  recoveryAction?: string;
  steps: MigrationStep[];
  /** Left out while idle. */
  progress?: { totalBytes: number; copiedBytes: number; copiedFiles: number };
}

export interface StorageStatus {
  dataRoot: string;
  managerDataDir: string;
  dataDirConfigured: boolean;
  migrationSupported: boolean;
  migrationRunning: boolean;
  migration: MigrationStatus;
  diagnostics: DataRootDiagnostics;
  issues: string[];
  warnings: string[];
  recommendations: string[];
  message: string;
  preflight?: PreflightResult;
}

export interface AccelIssue {
  code: string;
  message: string;
  details?: string;
}

export interface MirrorNode {
  name?: string;
  status?: string;
  currentSpeed?: string;
  testSpeed?: string;
  errorInfo?: string;
}

export interface MirrorProfile {
  online: number;
  total: number;
  servedSpeed?: string;
  servedDownload?: string;
  nodes?: MirrorNode[];
}

export interface AccelStatus {
  supported: boolean;
  installed: boolean;
  enabled: boolean;
  running: boolean;
  ready: boolean;
  active: boolean;
  cachePath?: string;
  proxyPort: number;
  adminPort: number;
  mirrorUrl: string;
  adminUrl: string;
  dockerMirrorConfigured: boolean;
  message?: string;
  issues?: AccelIssue[];
  summary?: { version?: string; commit?: string; buildNumber?: string };
  mirrors?: Record<string, MirrorProfile>;
}

export interface CleanupResult {
  status: AccelStatus;
  result?: unknown;
}

export interface SearchResult {
  name: string;
  description: string;
  official: boolean;
  automated: boolean;
  stars: number;
  pulls: number;
  lastUpdated: string;
  source: string;
}

export interface SearchPage {
  results: SearchResult[];
  page: number;
  pageSize: number;
  total: number;
  source: 'ulvane' | 'dockerhub' | 'docker-client' | string;
  message?: string;
  error?: string;
}

export interface AuditEvent {
  id: string;
  timestamp: string;
  event: 'deny' | 'open' | 'error' | 'close' | 'timeout' | string;
  containerId?: string;
  remote?: string;
  command?: string;
  tty?: boolean;
  rows?: number;
  cols?: number;
  durationMs?: number;
  message?: string;
}
