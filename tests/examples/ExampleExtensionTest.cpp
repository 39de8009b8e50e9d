// The example extension's manifest against what the run command registers for it: the Chrome
// id follows from the manifest's public key (SHA-256 of the DER SubjectPublicKeyInfo, the first
// 32 hex digits written with the letters a-p), the Firefox id is the gecko id; and the
// extension asks for no more than it needs.
#include "hosts/JSONUtility.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Two tests parse the example extension's manifest.json afresh and compare it with constants set
// by the build. One derives the Chrome id from the key field and looks up the gecko id; the other
// pins the permissions and content script scope, then looks on disk for the scripts. A missing or
// malformed manifest yields a null pointer, so each test asserts the pointer before using it.
JSONPtr ReadManifest()
{
    // The path is joined by literal concatenation, so the macro must expand to a string literal.
    std::ifstream in(ZELVANE_EXAMPLE_EXTENSION "/manifest.json");
    std::stringstream s;
    s << in.rdbuf();
    return JSONPtr(cJSON_Parse(s.str().c_str()));
}

// Keeps the order of the array and skips items that are not strings; a null array, as from an
// absent key, gives an empty vector.
std::vector<std::string> Strings(const cJSON* array)
{
    std::vector<std::string> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array)
    {
        if (cJSON_IsString(item)) out.emplace_back(item->valuestring);
    }
    return out;
}

std::string ChromeIdOf(const std::string& base64Key)
{
    // Decoding yields three bytes for four characters, so the text's own length is more than
    // enough room.
    std::vector<unsigned char> der(base64Key.size());
    // For "QQ==" this returns 3; the two padding characters then bring n down to the single real
    // byte. Hashing the extra zeros would change the id.
    int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(base64Key.data()),
                            static_cast<int>(base64Key.size()));
    if (n <= 0) return "";
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = base64Key.size(); i > 0 && base64Key[i - 1] == '='; --i)
        --n;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int cb = 0;
    if (EVP_Digest(der.data(), static_cast<size_t>(n), digest, &cb, EVP_sha256(), nullptr) != 1)
        return "";
    std::string id;
    // Sixteen bytes give 32 letters, high half first: 0x3F becomes "dp".
    for (unsigned int i = 0; i < 16; ++i) {
        id += static_cast<char>('a' + (digest[i] >> 4));
        id += static_cast<char>('a' + (digest[i] & 0xF));
    }
    return id;
}

TEST(ExampleExtension, IdsAreTheRegisteredOnes)
{
    JSONPtr manifest = ReadManifest();
    ASSERT_TRUE(manifest);
    const char* key = cJSON_GetStringValue(cJSON_GetObjectItem(manifest.get(), "key"));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(ZELVANE_EXAMPLE_CHROME_ID, ChromeIdOf(key));
    const cJSON* gecko = cJSON_GetObjectItem(
        cJSON_GetObjectItem(manifest.get(), "browser_specific_settings"), "gecko");
    // The cJSON lookups pass null along, so a missing level fails this comparison instead of
    // crashing.
    EXPECT_STREQ(ZELVANE_EXAMPLE_FIREFOX_ID,
                 cJSON_GetStringValue(cJSON_GetObjectItem(gecko, "id")));
}

TEST(ExampleExtension, AsksOnlyForWhatItNeeds)
{
    JSONPtr manifest = ReadManifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(3, cJSON_GetObjectItem(manifest.get(), "manifest_version")->valueint);
    // The whole list is compared, so one added permission fails the test.
    EXPECT_EQ(std::vector<std::string>{"nativeMessaging"},
              Strings(cJSON_GetObjectItem(manifest.get(), "permissions")));
    // Null means the key is absent; even an empty list would fail.
    EXPECT_EQ(nullptr, cJSON_GetObjectItem(manifest.get(), "host_permissions"));
    EXPECT_EQ(nullptr, cJSON_GetObjectItem(manifest.get(), "externally_connectable"));
    const cJSON* scripts = cJSON_GetObjectItem(manifest.get(), "content_scripts");
    ASSERT_EQ(1, cJSON_GetArraySize(scripts));
    const cJSON* content = cJSON_GetArrayItem(scripts, 0);
    EXPECT_EQ((std::vector<std::string>{"http://localhost/*", "http://127.0.0.1/*"}),
              Strings(cJSON_GetObjectItem(content, "matches")));
    // The key must be present and false; leaving it out fails.
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(content, "all_frames")));
    // Every script the manifest names is there.
    std::vector<std::string> files = Strings(cJSON_GetObjectItem(content, "js"));
    // Background code is named in two forms, a scripts list and a single service worker; both join
    // the files to check.
    const cJSON* background = cJSON_GetObjectItem(manifest.get(), "background");
    for (const std::string& file : Strings(cJSON_GetObjectItem(background, "scripts")))
        files.push_back(file);
    files.emplace_back(cJSON_GetStringValue(cJSON_GetObjectItem(background, "service_worker")));
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(std::filesystem::is_regular_file(ZELVANE_EXAMPLE_EXTENSION "/" + file));
    }
}

} // namespace
