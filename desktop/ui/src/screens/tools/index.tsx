// Placeholder until the screen lands.
export default function ToolsScreen() {
  return <div class="screen screen-tools" data-screen="tools" />;
}
