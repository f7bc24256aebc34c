// Go's mime/multipart reader over a body loaded into memory first; only the
// parse is timed (from handing the reader the body to the end of its last
// part). Every part is drained: a file part's data is counted, a text
// field's value read whole, as a form handler would.
//
//	go_peer BODY [REPEAT] [BUDGET_S]
//
// Prints JSON like the other peers: every run's seconds, the best, the
// median, and the parts and file bytes the reader reported.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"mime/multipart"
	"os"
	"sort"
	"strconv"
	"time"
)

type seen struct {
	parts     int
	fileBytes int64
}

func runOnce(body []byte, boundary string, buf []byte) (seen, error) {
	var s seen
	r := multipart.NewReader(bytes.NewReader(body), boundary)
	for {
		// NextRawPart: the bytes as sent, as the other peers report them
		// (NextPart would also undo a quoted-printable transfer encoding).
		p, err := r.NextRawPart()
		if err == io.EOF {
			return s, nil
		}
		if err != nil {
			return s, err
		}
		s.parts++
		if p.FileName() != "" {
			n, err := io.CopyBuffer(io.Discard, p, buf)
			if err != nil {
				return s, err
			}
			s.fileBytes += n
		} else if _, err := io.ReadAll(p); err != nil {
			return s, err
		}
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: go_peer BODY [REPEAT] [BUDGET_S]")
		os.Exit(2)
	}
	repeat, budget := 5, 20.0
	if len(os.Args) > 2 {
		repeat, _ = strconv.Atoi(os.Args[2])
	}
	if len(os.Args) > 3 {
		budget, _ = strconv.ParseFloat(os.Args[3], 64)
	}
	body, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	eol := bytes.Index(body, []byte("\r\n"))
	if len(body) < 2 || eol < 2 {
		fmt.Fprintln(os.Stderr, "the body does not start with a boundary line")
		os.Exit(1)
	}
	boundary := string(body[2:eol])
	buf := make([]byte, 32*1024)
	var runs []float64
	var last seen
	started := time.Now()
	for i := 0; i < repeat; i++ {
		t0 := time.Now()
		s, err := runOnce(body, boundary, buf)
		runs = append(runs, time.Since(t0).Seconds())
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		last = s
		if time.Since(started).Seconds() > budget {
			break
		}
	}
	sorted := append([]float64(nil), runs...)
	sort.Float64s(sorted)
	n := len(sorted)
	median := sorted[n/2]
	if n%2 == 0 {
		median = (sorted[n/2-1] + sorted[n/2]) / 2
	}
	out, _ := json.Marshal(map[string]any{"peer": "go-multipart", "runs": runs, "best": sorted[0], "median": median,
		"parts": last.parts, "file_bytes": last.fileBytes})
	fmt.Println(string(out))
}
