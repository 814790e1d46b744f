wrk.method = "POST"
wrk.body = '{"logDateTim":0,"logId":7,"fromLineNum":5}'
wrk.headers["Content-Type"] = "application/json"
