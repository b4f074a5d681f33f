export { default as ToolsScreen } from './ToolsScreen';
