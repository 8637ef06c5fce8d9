#include "s3/S3Client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/Text.h"
#include "core/Wait.h"
#include "s3/S3Xml.h"

namespace quendel::s3 {

struct S3Client::Request {
    const char* method = "GET";
    std::string bucket;
    std::string key;
    // Query parameters; sent sorted by name, as the signature's canonical form wants them.
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::string> headers;
    const uint8_t* body = nullptr;
    size_t bodySize = 0;
    bool hasBody = false;
    // Binary answers (GetRange) go here instead of into the text body.
    std::vector<uint8_t>* data = nullptr;
};

struct S3Client::Response {
    long status = 0;
    CURLcode code = CURLE_OK;
    std::string curlError;
    std::string body;
    std::string etag;
    // False when the server encrypts the object with a key of its own (SSE-KMS) or the
    // customer's (SSE-C): its ETag is then no MD5 of the bytes.
    bool etagIsMd5 = true;
    std::string checksumSha256;
    uint64_t contentLength = 0;
    bool hasContentLength = false;
    time_t lastModified = 0;
    std::string errorCode;
    std::string errorMessage;
};

namespace {

std::once_flag curlInit;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string XmlEncode(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

size_t WriteText(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t WriteData(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), reinterpret_cast<uint8_t*>(data),
                reinterpret_cast<uint8_t*>(data) + size * count);
    return size * count;
}

struct BodyReader {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
    auto* body = static_cast<BodyReader*>(user);
    size_t n = std::min(size * count, body->size - body->offset);
    if (n > 0) std::memcpy(buffer, body->data + body->offset, n);
    body->offset += n;
    return n;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<S3Client::Response*>(user);
    std::string line(data, size * count);
    size_t colon = line.find(':');
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after a 100 Continue, say): forget the headers of the one before.
        response->etag.clear();
        response->etagIsMd5 = true;
        response->checksumSha256.clear();
        response->hasContentLength = false;
    } else if (colon != std::string::npos) {
        std::string name = Lower(line.substr(0, colon));
        std::string value = Trim(line.substr(colon + 1));
        if (name == "etag") response->etag = value;
        if (name == "x-amz-checksum-sha256") response->checksumSha256 = value;
        if ((name == "x-amz-server-side-encryption" && Lower(value).rfind("aws:kms", 0) == 0) ||
            name == "x-amz-server-side-encryption-customer-algorithm")
            response->etagIsMd5 = false;
        if (name == "content-length") {
            response->contentLength = std::strtoull(value.c_str(), nullptr, 10);
            response->hasContentLength = true;
        }
    }
    return size * count;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

bool IsConnectionError(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string UriEncode(const std::string& text, bool keepSlash) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
            (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

time_t ParseIsoTime(const std::string& text) {
    struct tm tm {};
    int year, month, day, hour, minute, second;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute,
                    &second) != 6) {
        return 0;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

S3Client::S3Client(S3Settings settings) : settings_(std::move(settings)) {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
}

S3Client::~S3Client() {
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

bool S3Client::Perform(const Request& request, Response* response) {
    lastError_.clear();
    lastCode_.clear();
    unreachable_ = false;
    lastEtagIsMd5_ = true;
    const std::string problem = settings_.Problem();
    if (!problem.empty()) {
        lastError_ = problem;
        return false;
    }
    int64_t pause = settings_.backoffMs;
    const int attempts = singleTryMs_ > 0 ? 1 : settings_.attempts;
    auto cancelled = [this] { return cancel_ != nullptr && cancel_->load(); };
    for (int attempt = 1;; ++attempt) {
        *response = Response();
        if (request.data != nullptr) request.data->clear();
        if (PerformOnce(request, response)) {
            lastEtagIsMd5_ = response->etagIsMd5;
            return true;
        }
        // 501: the server does not know the call; asking again changes nothing.
        const bool transient = IsConnectionError(response->code) ||
                               (response->status >= 500 && response->status != 501);
        if (cancelled() || !transient || attempt >= attempts) break;
        // The pause between attempts ends early on a cancel.
        if (WaitFor(pause, cancelled, 50)) break;
        pause *= 2;
    }
    Fail(request, *response);
    return false;
}

bool S3Client::PerformOnce(const Request& request, Response* response) {
    CURL* curl = static_cast<CURL*>(curl_);
    if (curl == nullptr) {
        response->code = CURLE_FAILED_INIT;
        response->curlError = "libcurl could not start";
        return false;
    }
    curl_easy_reset(curl);

    // scheme://host[:port] of the endpoint, the bucket in the path or in front of the host.
    const std::string& endpoint = settings_.endpoint;
    const size_t schemeEnd = endpoint.find("://") + 3;
    std::string url;
    if (settings_.pathStyle || request.bucket.empty()) {
        url = endpoint + "/" + (request.bucket.empty() ? "" : request.bucket + "/");
    } else {
        url = endpoint.substr(0, schemeEnd) + request.bucket + "." + endpoint.substr(schemeEnd) +
              "/";
    }
    url += UriEncode(request.key, true);
    auto query = request.query;
    std::sort(query.begin(), query.end());
    for (size_t i = 0; i < query.size(); ++i) {
        url += (i == 0 ? "?" : "&") + UriEncode(query[i].first, false) + "=" +
               UriEncode(query[i].second, false);
    }

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    const std::string sigv4 = "aws:amz:" + settings_.region + ":s3";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.accessKey.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.secretKey.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(ScaledMs(settings_.connectTimeoutS * 1000L) + 1000));
    // A server that stops answering (or answers a trickle) counts as a connection failure, and
    // no request goes on for ever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings_.lowSpeedLimit);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.lowSpeedTimeS));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     singleTryMs_ > 0 ? static_cast<long>(singleTryMs_)
                                      : static_cast<long>(settings_.timeoutS) * 1000L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, response);
    if (request.data != nullptr) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, request.data);
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteText);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response->body);
    }
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel_);

    // libcurl signs this header with the others but (before 8.x) does not add it itself; the
    // body is not hashed, as S3 allows. (No "Expect:" to turn off 100-continue either: libcurl
    // would sign the empty header, which gateways then count differently.)
    struct curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    BodyReader body{request.body, request.bodySize, 0};
    const std::string method = request.method;
    if (method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, &body);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    } else if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.hasBody ? request.body : nullptr);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.bodySize));
        if (!request.hasBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    } else if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method);
    }

    response->code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (response->code != CURLE_OK) {
        response->curlError = errorBuffer[0] != 0 ? errorBuffer : curl_easy_strerror(response->code);
        while (!response->curlError.empty() && response->curlError.back() == '\n') {
            response->curlError.pop_back();
        }
        return false;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
    curl_off_t fileTime = -1;
    if (curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &fileTime) == CURLE_OK && fileTime > 0) {
        response->lastModified = static_cast<time_t>(fileTime);
    }
    std::string errorXml = response->body;
    if (request.data != nullptr && response->status >= 300) {
        errorXml.assign(request.data->begin(), request.data->end());
    }
    // S3 may answer 200 and still report an error in the body (a failed complete, say).
    const bool errorBody =
        ParseErrorReply(errorXml, &response->errorCode, &response->errorMessage);
    if (response->status >= 300 || errorBody) {
        if (response->status < 300) response->status = 500;
        return false;
    }
    return true;
}

void S3Client::Fail(const Request& request, const Response& response) {
    const std::string where =
        "s3://" + request.bucket + (request.key.empty() ? "" : "/" + request.key);
    if (cancel_ != nullptr && cancel_->load()) {
        lastError_ = "S3 request for " + where + " cancelled";
        return;
    }
    if (response.code != CURLE_OK) {
        unreachable_ = IsConnectionError(response.code);
        if (response.code == CURLE_OPERATION_TIMEDOUT) {
            // Which limit cut it: the low-speed limit (a server that stalled) or the total time.
            const bool slow = response.curlError.find("too slow") != std::string::npos;
            lastError_ = "S3 endpoint " + settings_.endpoint + " stopped answering: " +
                         response.curlError +
                         (slow ? " ([s3] lowspeedlimit, lowspeedtime)" : " ([s3] timeout)");
            return;
        }
        lastError_ = "S3 endpoint " + settings_.endpoint + " cannot be reached: " +
                     response.curlError;
        return;
    }
    lastCode_ = response.errorCode;
    std::string code = response.errorCode;
    if (code.empty()) code = "HTTP " + std::to_string(response.status);
    const std::string detail =
        response.errorMessage.empty() ? std::string() : ": " + response.errorMessage;
    if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch") {
        lastError_ = "S3 refused the access key or secret key at " + settings_.endpoint + " (" +
                     code + ")";
    } else if (code == "NoSuchBucket") {
        lastError_ = "S3 bucket \"" + request.bucket + "\" does not exist at " +
                     settings_.endpoint + " (NoSuchBucket)";
    } else if (code == "AccessDenied") {
        lastError_ = "S3 denied access to " + where + " (AccessDenied)";
    } else if (code == "NoSuchKey" || (response.status == 404 && response.errorCode.empty())) {
        lastCode_ = "NoSuchKey";
        lastError_ = "S3 object " + where + " does not exist (NoSuchKey)";
    } else {
        lastError_ = std::string("S3 ") + request.method + " " + where + " failed (" + code +
                     ", HTTP " + std::to_string(response.status) + ")" + detail;
    }
}

bool S3Client::List(const std::string& bucket, const std::string& prefix,
                    std::vector<S3Object>* objects) {
    objects->clear();
    std::string token;
    for (;;) {
        Request request;
        request.bucket = bucket;
        request.query = {{"list-type", "2"}, {"prefix", prefix}};
        if (!token.empty()) request.query.push_back({"continuation-token", token});
        Response response;
        if (!Perform(request, &response)) return false;
        ObjectPage page;
        if (Status parsed = ParseObjectPage(response.body, &page); !parsed.ok()) {
            lastError_ = parsed.message() + " (listing s3://" + bucket + "/" + prefix + ")";
            return false;
        }
        objects->insert(objects->end(), page.objects.begin(), page.objects.end());
        token = page.nextToken;
        if (!page.truncated || token.empty()) break;
    }
    std::sort(objects->begin(), objects->end(),
              [](const S3Object& a, const S3Object& b) { return a.key < b.key; });
    return true;
}

bool S3Client::Head(const std::string& bucket, const std::string& key, uint64_t* size,
                    std::string* etag) {
    time_t modified = 0;
    return Stat(bucket, key, size, &modified, etag);
}

bool S3Client::HeadObject(const std::string& bucket, const std::string& key, S3ObjectHead* head) {
    Request request;
    request.method = "HEAD";
    request.bucket = bucket;
    request.key = key;
    request.headers.push_back("x-amz-checksum-mode: ENABLED");
    Response response;
    if (!Perform(request, &response)) return false;
    head->size = response.contentLength;
    head->etag = response.etag;
    head->checksumSha256 = response.checksumSha256;
    return true;
}

bool S3Client::Stat(const std::string& bucket, const std::string& key, uint64_t* size,
                    time_t* modified, std::string* etag) {
    Request request;
    request.method = "HEAD";
    request.bucket = bucket;
    request.key = key;
    Response response;
    if (!Perform(request, &response)) return false;
    *size = response.contentLength;
    *modified = response.lastModified;
    if (etag != nullptr) *etag = response.etag;
    return true;
}

bool S3Client::GetRange(const std::string& bucket, const std::string& key, uint64_t offset,
                        size_t length, std::vector<uint8_t>* data) {
    Request request;
    request.bucket = bucket;
    request.key = key;
    request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-" +
                              std::to_string(offset + length - 1));
    request.data = data;
    Response response;
    if (!Perform(request, &response)) return false;
    // A server that ignores the range answers 200 with the whole object.
    if (response.status == 200 && data->size() > length) {
        if (offset >= data->size()) {
            data->clear();
        } else {
            data->erase(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(offset));
            if (data->size() > length) data->resize(length);
        }
    }
    return true;
}

bool S3Client::Put(const std::string& bucket, const std::string& key, const uint8_t* data,
                   size_t size, std::string* etag) {
    Request request;
    request.method = "PUT";
    request.bucket = bucket;
    request.key = key;
    request.body = data;
    request.bodySize = size;
    request.hasBody = true;
    Response response;
    if (!Perform(request, &response)) return false;
    if (etag != nullptr) *etag = response.etag;
    return true;
}

bool S3Client::Delete(const std::string& bucket, const std::string& key) {
    Request request;
    request.method = "DELETE";
    request.bucket = bucket;
    request.key = key;
    Response response;
    return Perform(request, &response);
}

bool S3Client::InitiateUpload(const std::string& bucket, const std::string& key,
                              std::string* uploadId) {
    Request request;
    request.method = "POST";
    request.bucket = bucket;
    request.key = key;
    // "uploads=" with its '=': some gateways (Ceph's) sign the bare "uploads" differently.
    request.query = {{"uploads", ""}};
    Response response;
    if (!Perform(request, &response)) return false;
    if (Status parsed = ParseInitiateUpload(response.body, uploadId); !parsed.ok()) {
        lastError_ = parsed.message() + " for s3://" + bucket + "/" + key;
        return false;
    }
    return true;
}

bool S3Client::UploadPart(const std::string& bucket, const std::string& key,
                          const std::string& uploadId, int partNumber, const uint8_t* data,
                          size_t size, std::string* etag) {
    Request request;
    request.method = "PUT";
    request.bucket = bucket;
    request.key = key;
    request.query = {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}};
    request.body = data;
    request.bodySize = size;
    request.hasBody = true;
    Response response;
    if (!Perform(request, &response)) return false;
    *etag = response.etag;
    if (etag->empty()) {
        lastError_ = "S3 gave no ETag for part " + std::to_string(partNumber) + " of s3://" +
                     bucket + "/" + key;
        return false;
    }
    return true;
}

bool S3Client::CompleteUpload(const std::string& bucket, const std::string& key,
                              const std::string& uploadId, const std::vector<std::string>& etags,
                              std::string* etag) {
    std::string xml = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i) {
        xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
               XmlEncode(etags[i]) + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    Request request;
    request.method = "POST";
    request.bucket = bucket;
    request.key = key;
    request.query = {{"uploadId", uploadId}};
    request.headers.push_back("Content-Type: application/xml");
    request.body = reinterpret_cast<const uint8_t*>(xml.data());
    request.bodySize = xml.size();
    request.hasBody = true;
    Response response;
    if (!Perform(request, &response)) return false;
    // The answer's ETag may be empty (Ceph's gateway); the listing has the right one.
    if (etag != nullptr) {
        XmlElement root;
        *etag = ParseXml(response.body, &root).ok() && root.name == "CompleteMultipartUploadResult"
                    ? Trim(root.ChildText("ETag"))
                    : std::string();
        if (etag->empty()) *etag = response.etag;
    }
    return true;
}

bool S3Client::AbortUpload(const std::string& bucket, const std::string& key,
                           const std::string& uploadId) {
    Request request;
    request.method = "DELETE";
    request.bucket = bucket;
    request.key = key;
    request.query = {{"uploadId", uploadId}};
    Response response;
    if (Perform(request, &response)) return true;
    // Already gone counts as aborted.
    return lastCode_ == "NoSuchUpload";
}

bool S3Client::ListUploads(const std::string& bucket, const std::string& prefix,
                           std::vector<S3PendingUpload>* uploads) {
    uploads->clear();
    std::string keyMarker;
    std::string idMarker;
    for (;;) {
        Request request;
        request.bucket = bucket;
        request.query = {{"uploads", ""}, {"prefix", prefix}};
        if (!keyMarker.empty()) {
            request.query.push_back({"key-marker", keyMarker});
            request.query.push_back({"upload-id-marker", idMarker});
        }
        Response response;
        if (!Perform(request, &response)) return false;
        // A server that does not know the call may answer with the bucket's object listing.
        UploadPage page;
        if (Status parsed = ParseUploadPage(response.body, &page); !parsed.ok()) {
            lastError_ = "S3 at " + settings_.endpoint +
                         " does not list multipart uploads: " + parsed.message();
            return false;
        }
        uploads->insert(uploads->end(), page.uploads.begin(), page.uploads.end());
        keyMarker = page.nextKeyMarker;
        idMarker = page.nextUploadIdMarker;
        if (!page.truncated || keyMarker.empty()) break;
    }
    return true;
}

bool S3Client::ListParts(const std::string& bucket, const std::string& key,
                         const std::string& uploadId, uint64_t* bytes, time_t* newest) {
    *bytes = 0;
    *newest = 0;
    std::string marker;
    for (;;) {
        Request request;
        request.bucket = bucket;
        request.key = key;
        request.query = {{"uploadId", uploadId}};
        if (!marker.empty()) request.query.push_back({"part-number-marker", marker});
        Response response;
        if (!Perform(request, &response)) return false;
        PartPage page;
        if (Status parsed = ParsePartPage(response.body, &page); !parsed.ok()) {
            lastError_ = "S3 did not list the parts of upload " + uploadId + ": " + parsed.message();
            return false;
        }
        *bytes += page.bytes;
        *newest = std::max(*newest, page.newest);
        marker = page.nextPartNumberMarker;
        if (!page.truncated || marker.empty()) break;
    }
    return true;
}

}  // namespace quendel::s3
