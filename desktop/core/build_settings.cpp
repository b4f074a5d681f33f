/*
 * Hands out one read-only settings record, built on the first call; the sidecar resource name is
 * joined from adjacent string literals, so the OS and architecture macros must expand to literals.
 */
#include "desktop/core/build_settings.h"

namespace kest::desktop {

const BuildSettings& Settings() {
  static const BuildSettings s{
      "Kest",
      "0.1.21",
      KEST_DESKTOP_BUNDLE_ID,
      KEST_DESKTOP_SERVER,
      KEST_DESKTOP_IDENTITY_HOST,
      KEST_DESKTOP_IDENTITY_DOMAIN,
      KEST_DESKTOP_UPDATE_ENDPOINT,
      KEST_DESKTOP_UPDATE_PUBKEY,
      KEST_DESKTOP_OS,
      KEST_DESKTOP_ARCH,
      "resources/kest-sync-" KEST_DESKTOP_OS "-" KEST_DESKTOP_ARCH,
  };
  return s;
}

}  // namespace kest::desktop
