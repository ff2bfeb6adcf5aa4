#pragma once
// One check of the update server: a fresh HTTPS client per call, the embedded public
// roots, the answer as the page reads it.
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json.h"

namespace stemcard::update {

// The failure text of a check ("error sending request for url (...)", ...).
struct CheckError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A reply body beyond this fails as an unreadable body.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

class UpdateClient {
 public:
  // The maker's server, verified against the roots built into the program.
  UpdateClient();
  // Tests and test builds only: another server (such as a loopback one) and the PEM roots
  // that verify it. The program itself never takes either from outside.
  static UpdateClient for_testing(std::string base_url, std::string ca_pem);

  // UpdateInfo JSON; throws CheckError.
  Json fetch() const;

  // The URL of the versions list ("https://host/api/versions").
  const std::string& endpoint() const { return endpoint_; }

 private:
  UpdateClient(std::string base_url, std::string ca_pem);
  std::string endpoint_;
  std::string ca_pem_;
};

// The PEM bundle of public roots compiled into the program.
std::string_view embedded_root_certificates();

// The client the command uses: the product's, unless a test build installed another
// before the first check.
const UpdateClient& active_update_client();
void install_update_client_for_testing(UpdateClient client);

}  // namespace stemcard::update
