/* What the single-file hosts that run beside the peer servers share: the
 * servers' values from the arguments run_with_peers passes, the test CA's
 * file read whole, and the builder's parameters of a Linux host. */
#ifndef VLIM_TESTS_PEER_ARGS_H
#define VLIM_TESTS_PEER_ARGS_H

#include <stdio.h>
#include <string.h>

#include "vlim.h"

/* The app key the peer servers' user is known under. */
#define PEER_APP_KEY "c-host-app-key"

/* The value of the argument "key...", or null. */
static inline const char* peer_arg(int argc, char** argv, const char* key) {
  const size_t n = strlen(key);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], key, n) == 0) return argv[i] + n;
  }
  return NULL;
}

/* The file's text (up to 64 KiB) in a buffer of its own, or null. */
static inline const char* peer_read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  static char text[1 << 16];
  const size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  return text;
}

/* Fills `param` for the host `name` (its device id, package and SDK name). */
static inline void peer_host_param(VlimEngineBuilderParam* param, char* name) {
  static VlimSDKVersion versions[1];
  versions[0].name = name;
  versions[0].version = "1.0";
  param->app_key = PEER_APP_KEY;
  param->platform = VlimPlatform_Linux;
  param->device_id = name;
  param->package_name = name;
  param->sdk_version = param->app_version = "1.0";
  param->device_model = param->device_manufacturer = param->os_version = "linux";
  param->sdk_versions = versions;
  param->sdk_version_count = 1;
}

#endif
