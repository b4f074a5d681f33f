// Placeholder until the screen lands.
export default function SynctreeScreen() {
  return <div class="screen screen-synctree" data-screen="synctree" />;
}
