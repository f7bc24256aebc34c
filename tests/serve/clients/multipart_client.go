// Go's mime/multipart and net/http against `pallun serve`: a form with a
// file, a form with text only, and an empty multipart body. Prints the
// answers as one JSON object: {"file": [status, body], "text": [...], "empty": [...]}.
//
//	go run multipart_client.go URL
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"mime/multipart"
	"net/http"
	"os"
)

func post(url, contentType string, body []byte) []any {
	req, err := http.NewRequest("POST", url+"upload", bytes.NewReader(body))
	if err != nil {
		panic(err)
	}
	req.Header.Set("Content-Type", contentType)
	req.Header.Set("Accept", "application/json")
	req.Header.Set("Accept-Language", "en")
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		panic(err)
	}
	defer resp.Body.Close()
	data, _ := io.ReadAll(resp.Body)
	var answer any
	if err := json.Unmarshal(data, &answer); err != nil {
		panic(fmt.Sprintf("%v: %s", err, data))
	}
	return []any{resp.StatusCode, answer}
}

func form(withFile bool) (string, []byte) {
	var buf bytes.Buffer
	w := multipart.NewWriter(&buf)
	w.WriteField("title", "go")
	if withFile {
		part, _ := w.CreateFormFile("files", "go-multipart.txt")
		part.Write([]byte{0, 1, 2, 255, '\r', '\n'})
	}
	w.Close()
	return w.FormDataContentType(), buf.Bytes()
}

func main() {
	url := os.Args[1]
	out := map[string]any{}
	ctype, body := form(true)
	out["file"] = post(url, ctype, body)
	ctype, body = form(false)
	out["text"] = post(url, ctype, body)
	out["empty"] = post(url, "multipart/form-data; boundary=x", nil)
	json.NewEncoder(os.Stdout).Encode(out)
}
