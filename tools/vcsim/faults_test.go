package main

import (
	"context"
	"errors"
	"io"
	"net"
	"net/http"
	"strings"
	"testing"
	"time"
)

// faultServer serves a plain answer behind the switches and the control routes on 127.0.0.1
// and 127.0.0.2 (one port each); it answers both base URLs.
func faultServer(t *testing.T) (*faults, string, string) {
	t.Helper()
	f := newFaults()
	c := &control{known: map[string]bool{}, revoked: map[string]bool{}, loggedOut: map[string]bool{}, faults: f}
	mux := http.NewServeMux()
	mux.HandleFunc("/control/", controlHandler(c))
	mux.HandleFunc("/sdk", func(w http.ResponseWriter, r *http.Request) {
		body, _ := io.ReadAll(r.Body)
		_, _ = io.WriteString(w, "answer:"+string(body))
	})
	var urls []string
	for _, ip := range []string{"127.0.0.1", "127.0.0.2"} {
		ln, err := net.Listen("tcp", ip+":0")
		if err != nil {
			t.Skipf("listen on %s: %v", ip, err)
		}
		s := &http.Server{Handler: f.wrap(mux)}
		go func() { _ = s.Serve(ln) }()
		t.Cleanup(func() { s.Close() })
		urls = append(urls, "http://"+ln.Addr().String())
	}
	return f, urls[0], urls[1]
}

func post(ctx context.Context, url, body string) (string, error) {
	req, err := http.NewRequestWithContext(ctx, http.MethodPost, url, strings.NewReader(body))
	if err != nil {
		return "", err
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		return "", err
	}
	defer resp.Body.Close()
	out, err := io.ReadAll(resp.Body)
	if resp.StatusCode != http.StatusOK {
		return string(out), errors.New(resp.Status)
	}
	return string(out), err
}

func mustPost(t *testing.T, url string) string {
	t.Helper()
	out, err := post(context.Background(), url, "")
	if err != nil {
		t.Fatalf("%s: %v %s", url, err, out)
	}
	return out
}

// waitFor polls the faults state until it contains want (generous bound).
func waitFor(t *testing.T, f *faults, want string) {
	t.Helper()
	for i := 0; i < 1000; i++ {
		if strings.Contains(f.state(), want) {
			return
		}
		time.Sleep(10 * time.Millisecond)
	}
	t.Fatalf("faults state %q, want %q", f.state(), want)
}

func TestHangByAddress(t *testing.T) {
	f, one, two := faultServer(t)
	if got := mustPost(t, one+"/control/hang?addr=127.0.0.2"); !strings.Contains(got, "hung=127.0.0.2 ") {
		t.Fatalf("hang answered %q", got)
	}

	// A request to the hung address is read and held; the other address answers meanwhile.
	type result struct {
		body string
		err  error
	}
	held := make(chan result, 1)
	go func() {
		b, err := post(context.Background(), two+"/sdk", "first")
		held <- result{b, err}
	}()
	waitFor(t, f, "held=1")
	if got, err := post(context.Background(), one+"/sdk", "x"); err != nil || got != "answer:x" {
		t.Fatalf("other address answered %q, %v", got, err)
	}
	// Control routes answer on a hung address too.
	if got := mustPost(t, two+"/control/faults"); !strings.Contains(got, "held=1") {
		t.Fatalf("faults %q", got)
	}

	// A client that gives up frees its request.
	ctx, cancel := context.WithCancel(context.Background())
	gone := make(chan error, 1)
	go func() {
		_, err := post(ctx, two+"/sdk", "second")
		gone <- err
	}()
	waitFor(t, f, "held=2")
	cancel()
	if err := <-gone; err == nil {
		t.Fatal("cancelled request answered")
	}
	waitFor(t, f, "held=1")

	// Lifting the hang serves the held request with the body it sent.
	mustPost(t, one+"/control/hang?addr=127.0.0.2&on=0")
	if r := <-held; r.err != nil || r.body != "answer:first" {
		t.Fatalf("held request answered %q, %v", r.body, r.err)
	}
	waitFor(t, f, "hung= held=0")

	// A hang by address and port holds only that port; all=0 lifts every hang.
	port := strings.TrimPrefix(one, "http://127.0.0.1")
	mustPost(t, one+"/control/hang?addr=127.0.0.1"+port+",127.0.0.2:1")
	go func() {
		b, err := post(context.Background(), one+"/sdk", "third")
		held <- result{b, err}
	}()
	waitFor(t, f, "held=1")
	mustPost(t, one+"/control/hang?all=0")
	if r := <-held; r.err != nil || r.body != "answer:third" {
		t.Fatalf("held request answered %q, %v", r.body, r.err)
	}
}

func TestLatency(t *testing.T) {
	f, one, _ := faultServer(t)
	mustPost(t, one+"/control/latency?d=1h")
	waitFor(t, f, "latency=1h0m0s")
	// No answer comes before the latency; the control routes are not delayed.
	ctx, cancel := context.WithTimeout(context.Background(), 200*time.Millisecond)
	defer cancel()
	if got, err := post(ctx, one+"/sdk", "x"); !errors.Is(err, context.DeadlineExceeded) {
		t.Fatalf("delayed request answered %q, %v", got, err)
	}
	mustPost(t, one+"/control/latency?d=0")
	if got, err := post(context.Background(), one+"/sdk", "x"); err != nil || got != "answer:x" {
		t.Fatalf("answer %q, %v", got, err)
	}
}

func TestFaultControlErrors(t *testing.T) {
	_, one, _ := faultServer(t)
	for _, path := range []string{"/control/latency?d=soon", "/control/latency?d=-1s", "/control/hang",
		"/control/hang?addr=host.example.test", "/control/hang?addr=127.0.0.1:x:y"} {
		if out, err := post(context.Background(), one+path, ""); err == nil {
			t.Errorf("%s accepted: %q", path, out)
		}
	}
	if err := newFaults().setHang("127.0.0.1,[::1]:443, 127.0.0.3", true); err != nil {
		t.Errorf("valid list refused: %v", err)
	}
}
