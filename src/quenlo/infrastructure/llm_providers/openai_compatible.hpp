// The C++ face of quenlo.infrastructure.llm_providers.openai_compatible for the modules of the
// providers built on it: each hosted vendor and local server module is one call here.
#pragma once

#include "quenlo/shared/result.hpp"

namespace quenlo::infrastructure::llm_providers {

// A hosted service speaking the OpenAI chat-completions wire format.
struct HostedVendor {
    const char* name;           // the class
    const char* doc;            // its one-line documentation
    const char* default_model;  // DEFAULT_MODEL
    const char* base_url;       // BASE_URL
    const char* key_variable;   // API_KEY_ENV: the environment variable holding the vendor's key
    const char* registry_key;   // its key in the LLM registry
};

// An LLM server on the user's own machine; it ignores keys, so the client is given a fixed one.
struct LocalServer {
    const char* name;
    const char* doc;
    const char* default_model;
    const char* base_url;
    const char* placeholder_key;
    const char* registry_key;
};

// The whole body of a vendor's / a local server's module: imports OpenAICompatibleProvider and
// AdapterRegistry, defines the class, registers it under its key.
void define_hosted_vendor(rt::Module& m, const HostedVendor& vendor);
void define_local_server(rt::Module& m, const LocalServer& server);

}  // namespace quenlo::infrastructure::llm_providers
