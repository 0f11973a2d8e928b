#include "runtime/update_check.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/settings.hpp"

namespace {

constexpr char kPackage[] = "Zelvo";
constexpr char kDefaultIndex[] = "https://pypi.org/pypi/";
constexpr char kDownloadArea[] = "https://pypi.org/project/Zelvo/#files";

// The longest reply read (bytes).  The index's description of a package is
// some kilobytes per release; a server that sends without end (or more than
// this) ends the transfer instead of filling the memory of the importing
// process, whose start-up goes on.
constexpr std::size_t kMaxReply = std::size_t(8) << 20;

// Appends a block of the reply; 0 (libcurl then ends the transfer with a
// write error) once the reply would grow beyond kMaxReply or cannot grow.
// No exception may cross libcurl's C frames.
size_t collect_reply(char* data, size_t size, size_t count, void* reply) {
  std::string& text = *static_cast<std::string*>(reply);
  const std::size_t n = size * count;
  if (n > kMaxReply - text.size()) return 0;
  try {
    text.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// The leading release number of a version text ("1.10.2rc1" -> 1, 10, 2).
bool release_numbers(std::string const& text, std::vector<unsigned long long>& numbers) {
  numbers.clear();
  std::size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    unsigned long long v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      if (v > 1000000000000ULL) return false;
      ++i;
    }
    numbers.push_back(v);
    if (i + 1 < text.size() && text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i + 1])))
      ++i;
    else
      break;
  }
  return !numbers.empty();
}

}  // namespace

namespace ZLV {

int compare_versions(std::string const& a, std::string const& b, bool& valid) {
  std::vector<unsigned long long> x, y;
  valid = release_numbers(a, x) && release_numbers(b, y);
  if (!valid) return 0;
  const std::size_t n = x.size() > y.size() ? x.size() : y.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned long long u = i < x.size() ? x[i] : 0, v = i < y.size() ? y[i] : 0;
    if (u != v) return u < v ? -1 : 1;
  }
  return 0;
}

bool latest_release(std::string const& reply, std::string& latest) {
  // A JSON object with a text at "info" / "version"; anything else (an
  // empty body, an HTML page, other JSON) names no release.
  nlohmann::json description = nlohmann::json::parse(reply, nullptr, false, false);
  if (!description.is_object()) return false;
  auto info = description.find("info");
  if (info == description.end() || !info->is_object()) return false;
  auto version = info->find("version");
  if (version == info->end() || !version->is_string()) return false;
  latest = version->get<std::string>();
  return true;
}

}  // namespace ZLV

namespace {

bool check(bool quiet, int timeout_s, std::string const& host) {
  char const* base = std::getenv("ZELVO_PACKAGE_INDEX_URL");
  const std::string url = std::string(base != nullptr && *base != '\0' ? base : kDefaultIndex) + kPackage + "/json";

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    if (!quiet) std::cerr << "[Zelvo] Could not initialize libcurl.\n";
    return false;
  }
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_reply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Zelvo Updater/1.0");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in the host's process
  const CURLcode status = curl_easy_perform(curl);
  long http_status = 0;
  if (status == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
  curl_easy_cleanup(curl);

  // No update information: nothing to tell the user, whose import goes on.
  if (status != CURLE_OK || http_status < 200 || http_status > 299) return false;
  std::string latest;
  if (!ZLV::latest_release(reply, latest)) return false;

  const std::string& current = ZLV::version;
  bool comparable = false;
  const int order = ZLV::compare_versions(latest, current, comparable);
  if (!comparable || order <= 0) return false;  // same or older release: nothing to announce

  if (!quiet) {
    std::cout << "[Info] New Zelvo version available: " << latest << " (you have " << current << ").\n";
    if (host == "octave")
      std::cout << "To update, please refer to:\n    " << kDownloadArea << "\n\n";
    else
      std::cout << "To update, run:\n    pip install --upgrade " << kPackage << "\n\n";
    std::cout << std::flush;
  }
  return true;
}

}  // namespace

// Nothing the check meets (no memory for the reply or its parse, say) leaves
// it: the start-up goes on.
bool check_for_updates(bool quiet, int timeout_s, std::string const& host) {
  try {
    return check(quiet, timeout_s, host);
  } catch (...) {
    return false;
  }
}
