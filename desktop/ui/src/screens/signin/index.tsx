// Placeholder until the screen lands.
export default function SigninScreen() {
  return <div class="screen screen-signin" data-screen="signin" />;
}
