// The base of every status page: a URI, a title and the virtual operations through which a
// `StatusServer` turns a request into a document. A page writes only its body; HTML bodies
// are wrapped in the common frame and style sheet. Pages are owned by their creators and
// must be unregistered from every registry before they are destroyed. The base holds no
// mutable state; derived pages guard their own data, since requests may arrive on any thread.
#pragma once

#include <string>

namespace kelvane {

// How a page answers a sub-URI; the registry maps each code to its MIME type.
enum StatusPageContentType : int {
  kHtml = 0,    // "text/html": RenderHeader + GenerateStatusPage + GetFooter
  kText = 1,    // "text/plain": GenerateText
  kJson = 2,    // "application/json": GenerateJson
  kBinary = 3,  // "application/octet-stream": GenerateBinary
};

class StatusServerPage {
 public:
  // The URI should start with "/"; StatusServer::Register checks it.
  StatusServerPage(const std::string& uri, const std::string& title);
  virtual ~StatusServerPage();
  StatusServerPage(const StatusServerPage&) = delete;
  StatusServerPage& operator=(const StatusServerPage&) = delete;

  // True when the page answers every sub-URI itself through DispatchRequest.
  virtual bool HandlesDispatch();
  // Sets `content_type` and returns the whole answer for `sub_uri`.
  virtual std::string DispatchRequest(const std::string& sub_uri, std::string* content_type);
  // The head of the HTML frame, with the (escaped) title and the style sheet.
  virtual std::string RenderHeader();
  virtual std::string GetFooter();
  virtual std::string GetTitle();
  virtual std::string GetUri();
  // The shared style sheet; pages that override it append their rules to the base sheet.
  virtual std::string GetCss();
  virtual StatusPageContentType GetContentType(const std::string& sub_uri);
  // The HTML body; outside text in it must be escaped.
  virtual std::string GenerateStatusPage(const std::string& sub_uri);
  virtual std::string GenerateText(const std::string& sub_uri);
  virtual std::string GenerateJson(const std::string& sub_uri);
  virtual std::string GenerateBinary(const std::string& sub_uri);
  // Hidden pages are left out of the visible menu and page list but still answer.
  virtual bool IsHidden();
  // False keeps the page out of the page list that dump collectors read.
  virtual bool IncludeInDump();
  // True when answering `sub_uri` changes state (a reset, a switch): over HTTP such a request
  // must be a POST, so that a link or a foreign page cannot trigger it.
  virtual bool ChangesState(const std::string& sub_uri);

  // The complete HTML document around `body`: RenderHeader + body + GetFooter.
  std::string RenderPage(const std::string& body);

 private:
  const std::string uri_;
  const std::string title_;
};

}  // namespace kelvane
