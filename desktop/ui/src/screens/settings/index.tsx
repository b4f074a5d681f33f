// Placeholder until the screen lands.
export default function SettingsScreen() {
  return <div class="screen screen-settings" data-screen="settings" />;
}
