// Placeholder until the screen lands.
export default function OverviewScreen() {
  return <div class="screen screen-overview" data-screen="overview" />;
}
