// The web view's files (sim/web/), compiled into keshsim: the page needs
// nothing from outside the simulator. The table is generated at build time by
// cmake/EmbedFiles.cmake.
#ifndef VRL_SIM_WEB_ASSETS_H_
#define VRL_SIM_WEB_ASSETS_H_

#include <cstddef>
#include <span>

namespace vrl::sim {

struct WebAsset {
  const char* name;  // file name in sim/web/, e.g. "app.js"
  const unsigned char* data;
  size_t size;
  const char* type;  // Content-Type
};

std::span<const WebAsset> WebAssets();

}  // namespace vrl::sim

#endif  // VRL_SIM_WEB_ASSETS_H_
