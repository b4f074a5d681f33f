// Settings compiled into kest-desktop; their values come from the build (desktop/CMakeLists.txt).
#pragma once

namespace kest::desktop {

struct BuildSettings {
  const char* product_name;      // "Kest"
  const char* version;           // the updater's current version; the page sends it as appVersion
  const char* bundle_id;         // reverse-DNS application identifier
  const char* server_base;       // default server base URL, no trailing "/"
  const char* identity_host;     // sign-in service host
  const char* identity_domain;   // its domain (subdomains allowed for the page's HTTP client)
  const char* update_endpoint;   // with {{target}}, {{arch}}, {{current_version}}
  const char* update_pubkey;     // Base64 of the minisign public key file
  const char* os;                // "linux"
  const char* arch;              // "amd64"
  const char* sidecar_resource;  // "resources/kest-sync-<os>-<arch>"
};

const BuildSettings& Settings();

}  // namespace kest::desktop
