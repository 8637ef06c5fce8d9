#pragma once
// S3's XML replies, read with an XML parser (expat): listings of objects, of multipart uploads
// and of their parts, the id of a new upload, and error bodies. Entities and character
// references are decoded, CDATA sections taken as text, namespaces (the
// http://s3.amazonaws.com/doc/2006-03-01/ one or a prefix) ignored; a reply that is not
// well-formed XML (cut off, say), has a document type declaration, or is not the reply asked for
// is refused with the reason, never read in part.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/Status.h"
#include "s3/S3Client.h"

namespace quendel::s3 {

// An element: its local name (without namespace), its text (the character data directly inside
// it, joined) and its child elements in document order.
struct XmlElement {
    std::string name;
    std::string text;
    std::vector<XmlElement> children;

    // The first child of that name, or nullptr.
    const XmlElement* Child(const std::string& childName) const;
    // The text of the first child of that name ("" when there is none).
    std::string ChildText(const std::string& childName) const;
    // Every child of that name.
    std::vector<const XmlElement*> Children(const std::string& childName) const;
};

// Parses a whole document into its root element; an error naming the parser's reason, line and
// column when it is not well-formed, and refusing a document type declaration.
Status ParseXml(const std::string& text, XmlElement* root);

// An error body (<Error><Code>..</Code><Message>..</Message></Error>): true with its code and
// message when the text is one; false for anything else (empty, another document, not XML).
bool ParseErrorReply(const std::string& text, std::string* code, std::string* message);

// One page of ListObjectsV2 (<ListBucketResult>).
struct ObjectPage {
    std::vector<S3Object> objects;
    bool truncated = false;
    std::string nextToken;  // NextContinuationToken
};
Status ParseObjectPage(const std::string& text, ObjectPage* page);

// The reply to the start of a multipart upload (<InitiateMultipartUploadResult>).
Status ParseInitiateUpload(const std::string& text, std::string* uploadId);

// One page of ListMultipartUploads (<ListMultipartUploadsResult>).
struct UploadPage {
    std::vector<S3PendingUpload> uploads;
    bool truncated = false;
    std::string nextKeyMarker;
    std::string nextUploadIdMarker;
};
Status ParseUploadPage(const std::string& text, UploadPage* page);

// One page of ListParts (<ListPartsResult>): the parts' bytes and the newest part's time.
struct PartPage {
    uint64_t bytes = 0;
    time_t newest = 0;
    bool truncated = false;
    std::string nextPartNumberMarker;
};
Status ParsePartPage(const std::string& text, PartPage* page);

}  // namespace quendel::s3
