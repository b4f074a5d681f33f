// Placeholder until the screen lands.
export default function DevicesScreen() {
  return <div class="screen screen-devices" data-screen="devices" />;
}
