// vorn-pack-assets BUNDLE_DIR SOURCE_OUT BLOB_OUT
// Packs the web bundle into the program's embedded asset table.

#include <cstdio>

#include "vorn/asset_pack/pack.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BUNDLE_DIR SOURCE_OUT BLOB_OUT\n", argv[0]);
    return 2;
  }
  auto bundle = vorn::asset_pack::pack_folder(argv[1]);
  if (!bundle) {
    std::fprintf(stderr, "vorn-pack-assets: %s\n", bundle.error().c_str());
    return 1;
  }
  auto written = vorn::asset_pack::write_embedded_source(bundle.value(), argv[2], argv[3]);
  if (!written) {
    std::fprintf(stderr, "vorn-pack-assets: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
