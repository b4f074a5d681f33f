// Placeholder until the screen lands.
export default function ContextScreen() {
  return <div class="screen screen-context" data-screen="context" />;
}
