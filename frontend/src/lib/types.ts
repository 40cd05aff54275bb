// The records the API sends, as the pages use them.

export interface PortMapping {
  ip?: string;
  privatePort: number;
  publicPort?: number;
  type: string;
}

export interface MountInfo {
  type: string;
  source: string;
  destination: string;
  mode: string;
  rw: boolean;
}

export interface Container {
  id: string;
  name: string;
  image: string;
  imageId: string;
  status: string;
  state: string;
  created: number;
  ports: PortMapping[];
  networks: string[];
  mounts: MountInfo[];
  labels: Record<string, string> | null;
}

export interface ContainerDetail {
  id: string;
  name: string;
  image: string;
  imageId: string;
  created: string;
  state: {
    status: string;
    running: boolean;
    paused: boolean;
    restarting: boolean;
    pid: number;
    startedAt: string;
    finishedAt: string;
  };
  config: { env: string[] | null; cmd: string[] | null; entrypoint: string[] | null; workingDir: string };
  hostConfig: { restartPolicy: string; privileged: boolean; memory: number; cpuShares: number; networkMode: string };
  ports: PortMapping[];
  mounts: MountInfo[];
  networks: Record<string, { ipAddress: string; gateway: string; macAddress: string; networkID: string }>;
  labels: Record<string, string> | null;
}

export interface ContainerStats {
  id: string;
  name: string;
  cpuPercent: number;
  memoryUsage: number;
  memoryLimit: number;
  memoryPercent: number;
  networkRx: number;
  networkTx: number;
  /** Not sent by every server version. */
  blockRead?: number;
  blockWrite?: number;
  timestamp: string;
  /** Only on a running container that could not be sampled: why. */
  error?: string;
}

export interface DockerStats {
  containers: ContainerStats[];
  summary: {
    totalCPU: number;
    totalMemoryUsage: number;
    totalMemoryLimit: number;
    totalNetworkRx: number;
    totalNetworkTx: number;
    containerCount: number;
  };
  timestamp: number;
}

export interface DockerInfo {
  containers: number;
  containersRunning: number;
  containersPaused: number;
  containersStopped: number;
  images: number;
  serverVersion: string;
  operatingSystem: string;
  architecture: string;
  ncpu: number;
  memTotal: number;
  dockerRootDir: string;
}

export interface Image {
  id: string;
  repoTags: string[] | null;
  repoDigests: string[] | null;
  created: number;
  size: number;
  virtualSize: number;
  labels: Record<string, string> | null;
  containers: number;
}

export interface ImageDetail {
  id: string;
  repoTags: string[] | null;
  repoDigests: string[] | null;
  created?: string;
  author?: string;
  dockerVersion?: string;
  architecture?: string;
  variant?: string;
  os?: string;
  osVersion?: string;
  size: number;
  virtualSize: number;
  labels?: Record<string, string>;
  env?: string[];
  cmd?: string[];
  entrypoint?: string[];
  workingDir?: string;
  exposedPorts?: string[];
  volumes?: string[];
  rootFSLayers?: string[];
  graphDriver?: string;
}

export interface Network {
  id: string;
  name: string;
  driver: string;
  scope: string;
  internal: boolean;
  attachable: boolean;
  ipam: { driver: string; config: { subnet?: string; gateway?: string; ipRange?: string }[] | null };
  containers: Record<string, { name: string; ipv4Address: string; ipv6Address: string }> | null;
  created: string;
  labels: Record<string, string> | null;
  options: Record<string, string> | null;
}

export interface Volume {
  name: string;
  driver: string;
  mountpoint: string;
  created: string;
  labels: Record<string, string> | null;
  options: Record<string, string> | null;
  scope: string;
  usedBy: string[] | null;
}

export interface PruneResult {
  containersDeleted: number;
  imagesDeleted: number;
  networksDeleted: number;
  volumesDeleted: number;
  spaceReclaimed: number;
}
