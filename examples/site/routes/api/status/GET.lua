-- GET /api/status: a JSON API route; the table is encoded as JSON on the way out.
return send_json({
  status = "ok",
  server = "Quillmire",
  method = ctx.method,
  session = ctx.session.id ~= nil,
  time = os.time(),
})
