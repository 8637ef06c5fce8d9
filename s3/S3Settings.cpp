#include "s3/S3Settings.h"

#include <strings.h>

#include <algorithm>

#include "core/IniFile.h"
#include "core/System.h"

namespace quendel::s3 {

namespace {
constexpr const char* kSection = "s3";
constexpr const char* kKeys[] = {"endpoint",       "region",        "pathstyle",
                                 "accesskey",      "secretkey",     "partsize",
                                 "parallel",       "retries",       "connecttimeout",
                                 "lowspeedlimit",  "lowspeedtime",  "timeout"};
}  // namespace

S3Settings S3Settings::Load(const std::string& path) {
    IniFile ini(path, 0600);
    S3Settings s;
    s.endpoint = ini.ReadString(kSection, "endpoint", "");
    while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
    s.region = ini.ReadString(kSection, "region", "us-east-1");
    if (s.region.empty()) s.region = "us-east-1";
    s.pathStyle = ini.ReadBool(kSection, "pathstyle", true);
    s.accessKey = ini.ReadString(kSection, "accesskey", "");
    s.secretKey = ini.ReadString(kSection, "secretkey", "");
    // S3 refuses parts below 5 MiB (all but the last); more than 512 MiB only costs memory.
    s.partSize = static_cast<size_t>(std::clamp<long>(ini.ReadInteger(kSection, "partsize", 16), 5,
                                                      512))
                 << 20;
    s.parallel = static_cast<int>(std::clamp<long>(ini.ReadInteger(kSection, "parallel", 2), 1, 8));
    s.attempts = static_cast<int>(std::clamp<long>(ini.ReadInteger(kSection, "retries", 4), 1, 10));
    s.connectTimeoutS =
        static_cast<int>(std::clamp<long>(ini.ReadInteger(kSection, "connecttimeout", 10), 1, 300));
    s.lowSpeedLimit = std::clamp<long>(ini.ReadInteger(kSection, "lowspeedlimit", 1024), 1,
                                       100L << 20);
    s.lowSpeedTimeS =
        static_cast<int>(std::clamp<long>(ini.ReadInteger(kSection, "lowspeedtime", 60), 1, 3600));
    s.timeoutS =
        static_cast<int>(std::clamp<long>(ini.ReadInteger(kSection, "timeout", 900), 10, 86400));
    return s;
}

S3Settings S3Settings::LoadDefault() { return Load(DataDir() + "agentsetting.ini"); }

std::string S3Settings::Problem() const {
    if (endpoint.empty()) return "no S3 endpoint is set ([s3] endpoint in agentsetting.ini)";
    if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
        return "the S3 endpoint \"" + endpoint + "\" does not start with http:// or https://";
    }
    if (accessKey.empty() || secretKey.empty()) {
        return "no S3 keys are set ([s3] accesskey and secretkey in agentsetting.ini)";
    }
    return std::string();
}

bool IsS3SettingKey(const std::string& key) {
    return std::any_of(std::begin(kKeys), std::end(kKeys),
                       [&](const char* k) { return strcasecmp(k, key.c_str()) == 0; });
}

bool IsS3SecretKey(const std::string& key) { return strcasecmp(key.c_str(), "secretkey") == 0; }

}  // namespace quendel::s3
