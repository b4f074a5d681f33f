export { default as DevicesScreen } from './DevicesScreen';
export type { DeviceRow } from './rules/devices';
