// Shows that each third-party dependency really works on this machine.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <unicode/uchar.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/platform/digest.hpp"

namespace {

TEST(Dependencies, BoostJsonRoundTripKeepsMemberOrderAndKinds) {
  const auto value = boost::json::parse(R"({"z":1,"a":[true,1.5,"x"],"m":null})");
  EXPECT_EQ(boost::json::serialize(value), R"({"z":1,"a":[true,1.5E0,"x"],"m":null})");
  EXPECT_TRUE(value.at("z").is_int64());
  EXPECT_TRUE(value.at("a").as_array()[0].is_bool());
}

// The three cases cover an ASCII letter, a code point in the Basic Multilingual Plane outside
// ASCII, and one beyond that plane.
TEST(Dependencies, IcuGeneralCategory) {
  EXPECT_EQ(u_charType(U'A'), U_UPPERCASE_LETTER);
  EXPECT_EQ(u_charType(U'\u3002'), U_OTHER_PUNCTUATION);  // ideographic full stop
  EXPECT_EQ(u_charType(U'\U0001F600'), U_OTHER_SYMBOL);
}

// RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here instead of
// at a later call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
TEST(Dependencies, OnnxRuntimeLoadsWithDlopen) {
  void* handle = dlopen(KELMO_TEST_ORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  ASSERT_NE(get_api_base, nullptr);
  const OrtApiBase* base = get_api_base();
  ASSERT_NE(base, nullptr);
  // GetApi returns null when the loaded runtime does not offer the API version these headers were
  // built for.
  EXPECT_NE(base->GetApi(ORT_API_VERSION), nullptr);
  EXPECT_STREQ(base->GetVersionString(), "1.29.0");
  // Not closed: ONNX Runtime registers process-lifetime state that must outlive the handle.
}

// Reads the whole file through stream iterators and checks its byte count before its SHA-256, so a
// truncated file shows up as a size mismatch.
TEST(Dependencies, VoiceActivityModelHasThePinnedDigest) {
  std::ifstream in(KELMO_TEST_VAD_MODEL, std::ios::binary);
  ASSERT_TRUE(in) << KELMO_TEST_VAD_MODEL;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), 2327524u);
  EXPECT_EQ(kelmo::core::platform::sha256_hex(std::as_bytes(std::span(bytes))),
            "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3");
}

}  // namespace
