-- HTTP response functions. They write into __response, the response table of the running
-- request; the host builds the HTTP response from it when the handler ends.

local function headers()
  local h = __response.headers
  if h == nil then
    h = {}
    __response.headers = h
  end
  return h
end

function http_set_status(code)
  __response.status = code
end

function http_set_header(name, value)
  headers()[name] = value
end

function http_set_content_type(ct)
  headers()["Content-Type"] = ct
end

function http_set_metadata(key, value)
  local m = __response.metadata
  if m == nil then
    m = {}
    __response.metadata = m
  end
  m[key] = value
end

-- Ends the handler: nothing after the call runs and the response has no body.
function http_redirect(url, status)
  __response.status = status or 302
  headers()["Location"] = url
  exit()
end

-- The send_ functions only set the content type; the host encodes the returned body.
local function sender(content_type)
  return function(content)
    http_set_content_type(content_type)
    return content
  end
end

-- Text types name their charset: without it browsers guess, and non-ASCII text turns to
-- mojibake.
send_html = sender("text/html; charset=utf-8")
send_json = sender("application/json")
send_text = sender("text/plain; charset=utf-8")
send_xml = sender("application/xml; charset=utf-8")
send_javascript = sender("application/javascript; charset=utf-8")
send_css = sender("text/css; charset=utf-8")
send_svg = sender("image/svg+xml; charset=utf-8")
send_csv = sender("text/csv; charset=utf-8")

function send_binary(content, mime_type)
  http_set_content_type(mime_type or "application/octet-stream")
  return content
end
