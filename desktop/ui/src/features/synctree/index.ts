export { default as SynctreeScreen } from './SynctreeScreen';
