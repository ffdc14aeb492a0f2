// Writes the kit's sRGB output profile (Profiles/NKsRGB.icm) at build time.
#include <lcms2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_profile <output.icm>\n");
    return 2;
  }
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  if (!p) return 1;
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", "Nikon sRGB 4.0.0.3001 (stand-in)");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, text);
  cmsMLUfree(text);
  // cmsSaveProfileToFile returns zero on failure; the result is kept in ok so that the profile can
  // be closed before the exit code is chosen.
  const bool ok = cmsSaveProfileToFile(p, argv[1]);
  cmsCloseProfile(p);
  return ok ? 0 : 1;
}
