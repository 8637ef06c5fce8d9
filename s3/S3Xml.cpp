#include "s3/S3Xml.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/Text.h"

namespace quendel::s3 {

const XmlElement* XmlElement::Child(const std::string& childName) const {
    for (const XmlElement& child : children)
        if (child.name == childName) return &child;
    return nullptr;
}

std::string XmlElement::ChildText(const std::string& childName) const {
    const XmlElement* child = Child(childName);
    return child ? child->text : std::string();
}

std::vector<const XmlElement*> XmlElement::Children(const std::string& childName) const {
    std::vector<const XmlElement*> found;
    for (const XmlElement& child : children)
        if (child.name == childName) found.push_back(&child);
    return found;
}

namespace {

// Expanded names arrive as "namespace<kSeparator>local".
constexpr XML_Char kSeparator = '\x01';

struct Builder {
    XML_Parser parser = nullptr;
    XmlElement* root = nullptr;
    bool started = false;
    // The open elements, outermost first. Only the innermost one gains children, so the
    // pointers to its ancestors stay valid.
    std::vector<XmlElement*> open;
    std::string refusal;
};

std::string LocalName(const XML_Char* name) {
    const char* local = std::strrchr(name, kSeparator);
    return local ? local + 1 : name;
}

void OnStart(void* user, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<Builder*>(user);
    XmlElement* element = nullptr;
    if (b->open.empty()) {
        element = b->root;
        b->started = true;
    } else {
        element = &b->open.back()->children.emplace_back();
    }
    element->name = LocalName(name);
    b->open.push_back(element);
}

void OnEnd(void* user, const XML_Char*) {
    auto* b = static_cast<Builder*>(user);
    if (!b->open.empty()) b->open.pop_back();
}

void OnText(void* user, const XML_Char* text, int length) {
    auto* b = static_cast<Builder*>(user);
    if (!b->open.empty()) b->open.back()->text.append(text, static_cast<size_t>(length));
}

// S3 replies never declare a document type; one that does could define entities.
void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* b = static_cast<Builder*>(user);
    b->refusal = "a document type declaration is not allowed in an S3 reply";
    XML_StopParser(b->parser, XML_FALSE);
}

Status ParseRoot(const std::string& text, const char* rootName, const char* what,
                 XmlElement* root) {
    if (Status parsed = ParseXml(text, root); !parsed.ok()) {
        return Status::Error("S3 answered " + std::string(what) + " that is not valid XML: " +
                             parsed.message());
    }
    if (root->name != rootName) {
        return Status::Error("S3 answered <" + root->name + "> where " + what + " (<" +
                             rootName + ">) was expected");
    }
    return Status::Ok();
}

bool IsTrue(const std::string& text) { return Trim(text) == "true"; }

// A decimal number of bytes; false when the text is not one.
bool ParseBytes(const std::string& text, uint64_t* bytes) {
    const std::string digits = Trim(text);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *bytes = std::strtoull(digits.c_str(), nullptr, 10);
    return errno == 0;
}

}  // namespace

Status ParseXml(const std::string& text, XmlElement* root) {
    *root = XmlElement();
    Builder builder;
    builder.root = root;
    builder.parser = XML_ParserCreateNS(nullptr, kSeparator);
    if (builder.parser == nullptr) return Status::Error("out of memory for the XML parser");
    XML_SetUserData(builder.parser, &builder);
    XML_SetElementHandler(builder.parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(builder.parser, OnText);
    XML_SetStartDoctypeDeclHandler(builder.parser, OnDoctype);
    const XML_Status status =
        XML_Parse(builder.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    Status result = Status::Ok();
    if (status != XML_STATUS_OK) {
        std::string why = builder.refusal;
        if (why.empty()) {
            why = std::string(XML_ErrorString(XML_GetErrorCode(builder.parser))) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(builder.parser)) + ", column " +
                  std::to_string(XML_GetCurrentColumnNumber(builder.parser));
        }
        result = Status::Error(why);
    }
    XML_ParserFree(builder.parser);
    if (result.ok() && !builder.started) result = Status::Error("no element found");
    if (!result.ok()) *root = XmlElement();
    return result;
}

bool ParseErrorReply(const std::string& text, std::string* code, std::string* message) {
    XmlElement root;
    if (!ParseXml(text, &root).ok() || root.name != "Error") return false;
    *code = Trim(root.ChildText("Code"));
    *message = root.ChildText("Message");
    return true;
}

Status ParseObjectPage(const std::string& text, ObjectPage* page) {
    *page = ObjectPage();
    XmlElement root;
    if (Status status = ParseRoot(text, "ListBucketResult", "a listing of objects", &root);
        !status.ok())
        return status;
    for (const XmlElement* contents : root.Children("Contents")) {
        S3Object object;
        const XmlElement* key = contents->Child("Key");
        if (key == nullptr || key->text.empty())
            return Status::Error("S3 listed an object without a key");
        object.key = key->text;
        if (!ParseBytes(contents->ChildText("Size"), &object.size)) {
            return Status::Error("S3 listed the object \"" + object.key + "\" with the size \"" +
                                 contents->ChildText("Size") + "\"");
        }
        object.lastModified = ParseIsoTime(Trim(contents->ChildText("LastModified")));
        object.etag = Trim(contents->ChildText("ETag"));
        page->objects.push_back(std::move(object));
    }
    page->truncated = IsTrue(root.ChildText("IsTruncated"));
    page->nextToken = root.ChildText("NextContinuationToken");
    return Status::Ok();
}

Status ParseInitiateUpload(const std::string& text, std::string* uploadId) {
    XmlElement root;
    if (Status status = ParseRoot(text, "InitiateMultipartUploadResult",
                                  "the start of a multipart upload", &root);
        !status.ok())
        return status;
    *uploadId = Trim(root.ChildText("UploadId"));
    if (uploadId->empty()) return Status::Error("S3 gave no upload id");
    return Status::Ok();
}

Status ParseUploadPage(const std::string& text, UploadPage* page) {
    *page = UploadPage();
    XmlElement root;
    if (Status status =
            ParseRoot(text, "ListMultipartUploadsResult", "a listing of multipart uploads", &root);
        !status.ok())
        return status;
    for (const XmlElement* upload : root.Children("Upload")) {
        S3PendingUpload pending;
        pending.key = upload->ChildText("Key");
        pending.uploadId = Trim(upload->ChildText("UploadId"));
        if (pending.key.empty() || pending.uploadId.empty())
            return Status::Error("S3 listed a multipart upload without its key or id");
        pending.initiated = ParseIsoTime(Trim(upload->ChildText("Initiated")));
        page->uploads.push_back(std::move(pending));
    }
    page->truncated = IsTrue(root.ChildText("IsTruncated"));
    page->nextKeyMarker = root.ChildText("NextKeyMarker");
    page->nextUploadIdMarker = root.ChildText("NextUploadIdMarker");
    return Status::Ok();
}

Status ParsePartPage(const std::string& text, PartPage* page) {
    *page = PartPage();
    XmlElement root;
    if (Status status = ParseRoot(text, "ListPartsResult", "a listing of parts", &root);
        !status.ok())
        return status;
    for (const XmlElement* part : root.Children("Part")) {
        uint64_t size = 0;
        if (!ParseBytes(part->ChildText("Size"), &size)) {
            return Status::Error("S3 listed part " + Trim(part->ChildText("PartNumber")) +
                                 " with the size \"" + part->ChildText("Size") + "\"");
        }
        page->bytes += size;
        page->newest = std::max(page->newest, ParseIsoTime(Trim(part->ChildText("LastModified"))));
    }
    page->truncated = IsTrue(root.ChildText("IsTruncated"));
    page->nextPartNumberMarker = Trim(root.ChildText("NextPartNumberMarker"));
    return Status::Ok();
}

}  // namespace quendel::s3
