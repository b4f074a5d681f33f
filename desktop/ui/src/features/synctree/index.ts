export { default as SynctreeScreen } from './SynctreeScreen';
export type { ProjectView } from './rules/tree';
export type { ChatView } from './types';
